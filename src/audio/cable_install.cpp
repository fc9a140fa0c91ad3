// Setting up the virtual cable on Linux: no driver and no administrator rights, only two modules of
// the user's sound server (a null sink, whose monitor is remapped as a source), loaded now and
// written into the user's sound-server configuration so that every later login has them too:
// ~/.config/pulse/default.pa for PulseAudio (which then also includes the system's own file), or a
// drop-in of pipewire-pulse for PipeWire's pulse server.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "audio/cable.hpp"
#include "audio/mic.hpp"
#include "audio/pulse_connection.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace corvantis::audio {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCableSink = "tavimor_cable_input";
constexpr std::string_view kCableSource = "tavimor_cable_output";
constexpr std::string_view kBlockBegin = "### Tavimor virtual microphone (added by Tavimor) ###";
constexpr std::string_view kBlockEnd = "### end of Tavimor virtual microphone ###";

fs::path configHome() {
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return c;
    if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".config";
    return {};
}

Status writeAtomically(const fs::path& file, const std::string& text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error(ec.message());
    const fs::path tmp = file.string() + ".tavimor-tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return Error("cannot write " + tmp.string());
        out << text;
        if (!out.flush()) {
            fs::remove(tmp, ec);
            return Error("cannot write " + tmp.string());
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return Error(ec.message());
    }
    return {};
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::vector<std::string> cableModuleArgs() {
    return {
        fmt::format("sink_name={} sink_properties='device.description=\"{}\"'", kCableSink, kOwnCableInput),
        fmt::format("master={}.monitor source_name={} source_properties='device.description=\"{}\"'", kCableSink,
                    kCableSource, kOwnCableOutput),
    };
}

std::string withPulseCable(std::string_view current, bool exists) {
    std::string text(current);
    if (text.find(kBlockBegin) != std::string::npos) return text;
    // A user file replaces the system's: a new one starts by including it.
    if (!exists) text = ".include /etc/pulse/default.pa\n";
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    const auto args = cableModuleArgs();
    text += fmt::format("\n{}\nload-module module-null-sink {}\nload-module module-remap-source {}\n{}\n", kBlockBegin,
                        args[0], args[1], kBlockEnd);
    return text;
}

std::string pipewireCableConf() {
    const auto args = cableModuleArgs();
    std::string out = "# Tavimor virtual microphone (added by Tavimor)\npulse.cmd = [\n";
    for (const auto& [module, a] : {std::pair{"module-null-sink", args[0]}, std::pair{"module-remap-source", args[1]}}) {
        // The arguments go into a double-quoted string there: inner double quotes are escaped.
        std::string quoted;
        for (char ch : a) {
            if (ch == '"' || ch == '\\') quoted.push_back('\\');
            quoted.push_back(ch);
        }
        out += fmt::format("    {{ cmd = \"load-module\" args = \"{} {}\" flags = [ \"nofail\" ] }}\n", module, quoted);
    }
    out += "]\n";
    return out;
}

Status persistCable(bool pipewire, const fs::path& config) {
    if (config.empty()) return Error("no configuration folder (HOME is not set)");
    if (pipewire) return writeAtomically(config / "pipewire" / "pipewire-pulse.conf.d" / "tavimor-cable.conf", pipewireCableConf());
    const fs::path file = config / "pulse" / "default.pa";
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    const std::string before = exists ? readAll(file) : std::string();
    const std::string after = withPulseCable(before, exists);
    if (after == before) return {};
    return writeAtomically(file, after);
}

Status InstallVirtualCable(const Ctx& ctx) {
    if (MicStatus().name.size() > 0) return {};
    auto pulse = pulseConnection::Open(ctx);
    if (!pulse) return wrap("无法连接本机声音服务：%w", pulse.error());
    auto& p = **pulse;
    const auto sinkBefore = p.defaultSink(ctx);
    const auto sourceBefore = p.defaultSource(ctx);
    const auto server = p.serverName(ctx);
    const bool pipewire = server && server->find("PipeWire") != std::string::npos;

    log::info("[mic-install] 正在创建虚拟麦克风（{}）...", pipewire ? "PipeWire" : "PulseAudio");
    const auto args = cableModuleArgs();
    auto sink = p.loadModule(ctx, "module-null-sink", args[0]);
    if (!sink) return wrap("无法创建虚拟麦克风：%w", sink.error());
    auto source = p.loadModule(ctx, "module-remap-source", args[1]);
    if (!source) {
        (void)p.unloadModule(ctx, *sink);
        return wrap("无法创建虚拟麦克风：%w", source.error());
    }
    // A server that makes every new device the default took ours: the former defaults come back.
    if (sinkBefore && !sinkBefore->empty()) {
        if (auto now = p.defaultSink(ctx); now && *now == kCableSink) (void)p.setDefaultSink(ctx, *sinkBefore);
    }
    if (sourceBefore && !sourceBefore->empty()) {
        if (auto now = p.defaultSource(ctx); now && *now == kCableSource) (void)p.setDefaultSource(ctx, *sourceBefore);
    }
    if (auto st = persistCable(pipewire, configHome()); !st) {
        // It works now; only later logins lack it.
        log::warn("[mic-install] 虚拟麦克风已创建，但未能写入开机配置: {}", st.error().text());
        return wrap("虚拟麦克风已可使用，但未能保存到登录配置，重新登录后需再次安装：%w", st.error());
    }
    const auto status = MicStatus();
    if (status.name.empty()) return Error("虚拟麦克风已创建，但系统尚未识别出新的音频设备，请稍后重新检查状态");
    log::info("[mic-install] 虚拟麦克风安装成功并已检测到 {}，原默认音频设备已保持不变", status.name);
    return {};
}

}  // namespace corvantis::audio
