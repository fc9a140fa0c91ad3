#include "app/bindings_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/codec.hpp"

namespace corvantis::app {
namespace fs = std::filesystem;

namespace {

Error sysError(std::string_view what, int err) {
    return Error(std::string(what) + ": " + std::strerror(err));
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// The entry's own fields; Name is what session managers list.
std::string entryText(const std::string& command) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=雾梭 Tavimor\n"
           "Comment=雾梭 Tavimor · 开源局域网远控\n"
           "Exec=" + command + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Status writeAtomically(const fs::path& file, const std::string& content) {
    const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(tmp.c_str());  // left by an earlier crash of this same process id
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) return sysError("create " + tmp.string(), errno);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return sysError("write " + tmp.string(), err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sysError("flush " + tmp.string(), err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sysError("rename to " + file.string(), err);
    }
    return {};
}

}  // namespace

Result<fs::path> autoStartFile() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0' || !fs::path(home).is_absolute()) {
            return Error("neither XDG_CONFIG_HOME nor HOME names a folder");
        }
        base = fs::path(home) / ".config";
    }
    return base / "autostart" / "tavimor.desktop";
}

Result<std::string> autoStartCommand(const fs::path& exe) {
    const std::string s = exe.string();
    if (s.empty() || !exe.is_absolute()) return Error("program path is not absolute: " + s);
    for (unsigned char c : s) {
        // A control character cannot be written into one line of the entry.
        if (c < 0x20 || c == 0x7f) return Error("program path holds a control character");
    }
    // Inside a quoted argument ", `, $ and \ take a backslash; the value as a whole then doubles
    // every backslash, and % starts a field code unless doubled.
    std::string quoted;
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::string value = "\"";
    for (char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    value += "\" --minimized";
    return value;
}

bool isAutoStartEnabled(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    bool inEntry = false;
    bool exec = false;
    bool hidden = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            inEntry = (t == "[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = trim(std::string_view(t).substr(0, eq));
        const std::string v = trim(std::string_view(t).substr(eq + 1));
        if (k == "Exec") exec = !v.empty();
        if (k == "Hidden") hidden = (v == "true");
    }
    return exec && !hidden;
}

Status setAutoStart(bool on, const fs::path& file, const fs::path& exe) {
    if (!on) {
        // A missing entry (or folder) already means off.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
            return wrap("无法取消开机自启：%w", sysError("remove " + file.string(), errno));
        }
        return {};
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return wrap("无法访问开机自启注册表项：%w", Error("create " + file.parent_path().string() + ": " + ec.message()));
    }
    auto command = autoStartCommand(exe);
    if (!command) return wrap("无法定位雾梭程序路径：%w", command.error());
    if (auto s = writeAtomically(file, entryText(*command)); !s) return wrap("无法设置开机自启：%w", s.error());
    return {};
}

std::string desktopKeyFromPageUrl(std::string_view pageUrl) {
    constexpr std::string_view kMark = "#desktop=";
    const auto at = pageUrl.find(kMark);
    if (at == std::string_view::npos) return {};
    return std::string(pageUrl.substr(at + kMark.size()));
}

AutoStartAnswer autoStartCall(std::string_view operation, std::string_view key, std::string_view desktopKey,
                              const Result<fs::path>& file, const Result<fs::path>& exe) {
    auto state = [&] { return file.ok() && isAutoStartEnabled(*file); };
    if (!tokenEqual(desktopKey, key)) return {state(), Error("请在当前雾梭窗口修改设置")};
    if (operation == "status") return {state(), std::nullopt};
    if (operation != "enable" && operation != "disable") return {state(), Error("无效的自启操作")};
    const bool on = operation == "enable";
    if (!file) return {false, wrap(on ? "无法访问开机自启注册表项：%w" : "无法取消开机自启：%w", file.error())};
    if (on && !exe) return {state(), wrap("无法定位雾梭程序路径：%w", exe.error())};
    if (auto s = setAutoStart(on, *file, on ? *exe : fs::path()); !s) return {state(), s.error()};
    return {on, std::nullopt};
}

}  // namespace corvantis::app
