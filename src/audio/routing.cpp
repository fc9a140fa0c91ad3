#include "audio/routing.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio/pulse_connection.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace corvantis::audio {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool sameID(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

struct family {
    std::string name;
    std::function<int(const std::string&)> render, capture;
};

std::vector<family> cableFamilies() {
    std::vector<family> out;
    out.push_back({"VB-Audio Virtual Cable",
                   [](const std::string& n) {
                       if (!has(n, "vb-audio virtual cable")) return 0;
                       if (has(n, "cable input") && !has(n, "16ch")) return 3;
                       return has(n, "cable in") ? 2 : 1;
                   },
                   [](const std::string& n) {
                       if (!has(n, "vb-audio virtual cable")) return 0;
                       return has(n, "cable output") ? 3 : 2;
                   }});
    for (char letter : {'a', 'b', 'c', 'd'}) {
        const std::string tag = std::string("vb-audio cable ") + letter;
        out.push_back({std::string("VB-Audio Cable ") + static_cast<char>(std::toupper(letter)),
                       [tag](const std::string& n) { return has(n, tag) && has(n, "input") ? 2 : 0; },
                       [tag](const std::string& n) { return has(n, tag) && has(n, "output") ? 2 : 0; }});
    }
    const auto line1 = [](const std::string& n) { return has(n, "virtual audio cable") && has(n, "line 1") ? 2 : 0; };
    out.push_back({"Virtual Audio Cable", line1, line1});
    // Ours on Linux: a null sink and its monitor remapped as a source, named like the others.
    const auto own = [](std::string_view side) {
        return [side](const std::string& n) { return has(n, "tavimor virtual cable") && has(n, side) ? 3 : 0; };
    };
    out.push_back({std::string(kOwnCableFamily), own("cable input"), own("cable output")});
    return out;
}

// The best-scoring device (the first on ties) and its score.
std::pair<const soundDevice*, int> best(const std::vector<soundDevice>& list,
                                        const std::function<int(const std::string&)>& score) {
    std::pair<const soundDevice*, int> top{nullptr, 0};
    for (const auto& d : list) {
        const int s = score(lower(d.name));
        if (s > top.second) top = {&d, s};
    }
    return top;
}

std::string nameOf(const std::vector<soundDevice>& list, const std::string& id) {
    for (const auto& d : list) {
        if (sameID(d.id, id) && !d.name.empty()) return d.name;
    }
    return id;
}

}  // namespace

std::optional<VirtualMicInfo> matchVirtualMicPair(const std::vector<soundDevice>& playback,
                                                  const std::vector<soundDevice>& recording) {
    for (const auto& f : cableFamilies()) {
        const auto [render, rs] = best(playback, f.render);
        const auto [capture, cs] = best(recording, f.capture);
        if (rs > 0 && cs > 0) return VirtualMicInfo{f.name, render->id, render->name, capture->id, capture->name};
    }
    return std::nullopt;
}

std::string pickSessionSink(const std::vector<soundDevice>& playback, std::string_view cableID) {
    std::string pick;
    int top = 0;
    for (const auto& d : playback) {
        if (sameID(d.id, cableID)) continue;
        const std::string n = lower(d.name);
        if (has(n, "vb-audio") || has(n, "virtual audio cable") || has(n, "cable")) continue;
        const int score = has(n, "virtual") || has(n, "虚拟") ? 1 : 3;
        if (score > top) {
            top = score;
            pick = d.id;
        }
    }
    return pick;
}

std::string routingStateJSON(const routingState& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (s.ownerPid != 0) j["ownerPid"] = s.ownerPid;
    for (auto [key, value] : {std::pair{"prevConsole", &s.prevConsole}, std::pair{"prevMultimedia", &s.prevMultimedia},
                              std::pair{"prevComm", &s.prevComm}, std::pair{"sinkId", &s.sinkId},
                              std::pair{"mutedId", &s.mutedId}, std::pair{"prevMic", &s.prevMic},
                              std::pair{"micId", &s.micId}}) {
        if (!value->empty()) j[key] = *value;
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<routingState> parseRoutingState(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return Error("audio routing state is not a JSON object");
    routingState s;
    for (const auto& [key, value] : j.items()) {
        if (key == "ownerPid") {
            if (!value.is_number_integer()) return Error("audio routing state: ownerPid is not a number");
            s.ownerPid = value.get<int>();
            continue;
        }
        std::string* out = key == "prevConsole"      ? &s.prevConsole
                           : key == "prevMultimedia" ? &s.prevMultimedia
                           : key == "prevComm"       ? &s.prevComm
                           : key == "sinkId"         ? &s.sinkId
                           : key == "mutedId"        ? &s.mutedId
                           : key == "prevMic"        ? &s.prevMic
                           : key == "micId"          ? &s.micId
                                                     : nullptr;
        if (!out) return Error("audio routing state: unknown member " + quoteText(key));
        if (!value.is_string()) return Error("audio routing state: " + key + " is not text");
        *out = value.get<std::string>();
    }
    return s;
}

audioRouting::audioRouting(Options opts) : opts_(std::move(opts)) {}

std::function<void()> audioRouting::prepare() {
    {
        std::lock_guard lk(mu_);
        if (count_ == 0) {
            // While the microphone is switched the file is this run's own.
            if (micId_.empty()) restorePendingLocked();
            if (auto dev = opts_.open()) current_ = apply(**dev);
            else current_ = routingState{};
        }
        ++count_;
    }
    auto once = std::make_shared<std::once_flag>();
    return [this, once] { std::call_once(*once, [this] { release(); }); };
}

bool audioRouting::active() const {
    std::lock_guard lk(mu_);
    return count_ > 0;
}

void audioRouting::release() {
    std::lock_guard lk(mu_);
    if (count_ > 0) --count_;
    if (count_ > 0) return;
    auto state = std::exchange(current_, std::nullopt);
    if (!state || (state->sinkId.empty() && state->mutedId.empty())) return;
    if (auto dev = opts_.open()) undo(**dev, *state);
    persistLocked();
}

audioRouting::micProbe audioRouting::probeMic() {
    micProbe p;
    auto dev = opts_.open();
    if (!dev) return p;
    const auto playback = (*dev)->playback();
    p.cable = matchVirtualMicPair(playback, (*dev)->recording());
    if (!p.cable) return p;
    p.cableIsDefaultPlayback = sameID((*dev)->defaultPlayback(), p.cable->RenderID);
    // A system with a session sink of its own always has somewhere else for the sound to go.
    p.otherSinkExists = !pickSessionSink(playback, p.cable->RenderID).empty() || !(*dev)->sessionSinkID().empty();
    return p;
}

std::function<void()> audioRouting::useMicrophone(const std::string& captureID) {
    std::lock_guard lk(mu_);
    if (captureID.empty()) return nullptr;
    if (!current_ && micId_.empty()) restorePendingLocked();
    auto dev = opts_.open();
    if (!dev) return nullptr;
    const std::string before = (*dev)->defaultRecording();
    if (sameID(before, captureID)) return nullptr;
    prevMic_ = before;
    micId_ = captureID;
    // Written before the change: a crash from here on leaves enough to undo.
    persistLocked();
    if (auto st = (*dev)->setDefaultRecording(captureID); !st) {
        log::warn("could not auto-switch default microphone err={}", quoteText(st.error().text()));
        prevMic_.clear();
        micId_.clear();
        persistLocked();
        return nullptr;
    }
    log::info("switched default microphone to virtual cable mic={} prev={}",
              quoteText(nameOf((*dev)->recording(), captureID)), quoteText(before));
    auto once = std::make_shared<std::once_flag>();
    return [this, once, before, captureID] {
        std::call_once(*once, [&] { releaseMicrophone(before, captureID); });
    };
}

void audioRouting::releaseMicrophone(const std::string& prev, const std::string& mic) {
    std::lock_guard lk(mu_);
    if (auto dev = opts_.open()) {
        // A default the user picked meanwhile stays.
        if (!prev.empty() && sameID((*dev)->defaultRecording(), mic)) {
            if ((*dev)->setDefaultRecording(prev)) log::info("restored previous default microphone prev={}", quoteText(prev));
        }
    }
    if (sameID(micId_, mic)) {
        prevMic_.clear();
        micId_.clear();
    }
    persistLocked();
}

void audioRouting::persistLocked() {
    const bool routed = current_ && (!current_->sinkId.empty() || !current_->mutedId.empty());
    if (!routed && micId_.empty()) {
        std::error_code ec;
        std::filesystem::remove(opts_.stateFile(), ec);
        return;
    }
    routingState s = routed ? *current_ : routingState{};
    s.ownerPid = opts_.pid;
    writeState(s);
}

void audioRouting::restorePending() {
    std::lock_guard lk(mu_);
    restorePendingLocked();
}

void audioRouting::restorePendingLocked() {
    std::ifstream in(opts_.stateFile(), std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    if (auto s = parseRoutingState(text.str())) {
        // Another running instance owns the routing it wrote.
        if (s->ownerPid != 0 && s->ownerPid != opts_.pid && opts_.alive && opts_.alive(s->ownerPid)) return;
        if (auto dev = opts_.open()) {
            undo(**dev, *s);
            log::info("restored audio routing from an interrupted session");
        }
    }
    std::error_code ec;
    std::filesystem::remove(opts_.stateFile(), ec);
}

routingState audioRouting::apply(soundDevices& dev) {
    routingState s;
    s.ownerPid = opts_.pid;
    s.prevConsole = dev.defaultPlayback();
    if (const auto own = dev.sessionSinkID(); !dev.recordsWhileMuted() && !own.empty()) {
        // The session's own silent device becomes the default: the speaker falls quiet and the
        // cable, if it was the default, carries nothing; the recording follows the default.
        s.sinkId = own;
        writeState(s);
        if (auto st = dev.openSessionSink(s.prevConsole); !st) {
            log::warn("could not give the session's sound a device of its own err={}", quoteText(st.error().text()));
            s.sinkId.clear();
        } else {
            log::info("session audio: host speaker silenced locally while sound streams to the controller from={}",
                      quoteText(nameOf(dev.playback(), s.prevConsole)));
        }
        writeState(s);
        return s;
    }
    const auto playback = dev.playback();
    std::string toMute = s.prevConsole;
    if (auto cable = matchVirtualMicPair(playback, dev.recording()); cable && sameID(s.prevConsole, cable->RenderID)) {
        s.sinkId = pickSessionSink(playback, cable->RenderID);
        toMute = s.sinkId;
    }
    if (!toMute.empty() && !dev.recordsWhileMuted()) {
        log::info("session audio: the host speaker stays on, muting it would silence the sound sent to the controller");
        toMute.clear();
    }
    if (!toMute.empty() && !dev.muted(toMute)) s.mutedId = toMute;
    if (s.sinkId.empty() && s.mutedId.empty()) return s;

    // Written before anything changes: a crash from here on leaves enough to undo.
    writeState(s);
    if (!s.sinkId.empty()) {
        if (auto st = dev.setDefaultPlayback(s.sinkId); !st) {
            log::warn("could not move system sound off the virtual mic cable err={}", quoteText(st.error().text()));
            s.sinkId.clear();
        } else {
            log::info("session audio: system sound moved off the virtual mic cable sink={}",
                      quoteText(nameOf(playback, s.sinkId)));
        }
    }
    if (!s.mutedId.empty()) {
        if (auto st = dev.setMute(s.mutedId, true); !st) {
            s.mutedId.clear();
        } else {
            log::info("session audio: host speaker muted locally while sound streams to the controller speaker={}",
                      quoteText(nameOf(playback, s.mutedId)));
        }
    }
    writeState(s);
    return s;
}

void audioRouting::undo(soundDevices& dev, const routingState& s) {
    if (!s.micId.empty() && !s.prevMic.empty() && sameID(dev.defaultRecording(), s.micId)) {
        (void)dev.setDefaultRecording(s.prevMic);
    }
    if (!s.mutedId.empty()) (void)dev.setMute(s.mutedId, false);
    if (s.sinkId.empty()) return;
    // A default the user changed meanwhile is left as the user set it.
    if (!s.prevConsole.empty() && sameID(dev.defaultPlayback(), s.sinkId)) (void)dev.setDefaultPlayback(s.prevConsole);
    dev.closeSessionSink(s.sinkId);
}

bool audioRouting::ensurePlaybackOffCable() {
    std::lock_guard lk(mu_);
    auto dev = opts_.open();
    if (!dev) return false;
    const auto playback = (*dev)->playback();
    const auto cable = matchVirtualMicPair(playback, (*dev)->recording());
    const std::string before = (*dev)->defaultPlayback();
    if (!cable || !sameID(before, cable->RenderID)) return false;
    // The session's own device when it has one, else the best real one.
    const bool own = current_ && !current_->sinkId.empty() && current_->sinkId == (*dev)->sessionSinkID();
    const std::string pick = own ? current_->sinkId : pickSessionSink(playback, cable->RenderID);
    if (pick.empty()) return false;
    if (auto st = (*dev)->setDefaultPlayback(pick); !st) {
        log::warn("could not move system sound back off the virtual mic cable err={}", quoteText(st.error().text()));
        return false;
    }
    if (current_) {
        if (current_->sinkId.empty()) {
            current_->ownerPid = opts_.pid;
            current_->prevConsole = before;
        }
        current_->sinkId = pick;
        if ((*dev)->recordsWhileMuted() && !(*dev)->muted(pick) && (*dev)->setMute(pick, true)) current_->mutedId = pick;
        writeState(*current_);
    }
    log::info("session audio: moved system sound back off the virtual mic cable sink={}", quoteText(nameOf(playback, pick)));
    return true;
}

void audioRouting::writeState(const routingState& session) {
    // The microphone's switch goes into the same file as the session's routing.
    routingState s = session;
    s.prevMic = prevMic_;
    s.micId = micId_;
    // A state file that cannot be written is no reason to keep a session's sound from changing.
    std::error_code ec;
    const auto path = opts_.stateFile();
    std::filesystem::create_directories(path.parent_path(), ec);
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << routingStateJSON(s);
        if (!out.flush()) return;
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) std::filesystem::remove(tmp, ec);
}

namespace {

// The session's own silent sink on PulseAudio.
constexpr const char* kSessionSink = "corvantis_session";

// PulseAudio as routing sees it; every call waits at most for the server's set-up limit.
class pulseDevices final : public soundDevices {
public:
    explicit pulseDevices(std::unique_ptr<pulseConnection> c) : c_(std::move(c)) {}
    std::vector<soundDevice> playback() override { return plain(c_->sinks(ctx_)); }
    std::vector<soundDevice> recording() override { return plain(c_->sources(ctx_)); }
    std::string defaultPlayback() override {
        auto s = c_->defaultSink(ctx_);
        return s ? *s : std::string();
    }
    Status setDefaultPlayback(const std::string& id) override { return c_->setDefaultSink(ctx_, id); }
    bool muted(const std::string& id) override {
        auto sinks = c_->sinks(ctx_);
        if (!sinks) return false;
        return std::any_of(sinks->begin(), sinks->end(), [&](const pulseDevice& d) { return d.id == id && d.muted; });
    }
    Status setMute(const std::string& id, bool mute) override { return c_->setSinkMute(ctx_, id, mute); }
    std::string defaultRecording() override {
        auto s = c_->defaultSource(ctx_);
        return s ? *s : std::string();
    }
    Status setDefaultRecording(const std::string& id) override { return c_->setDefaultSource(ctx_, id); }
    [[nodiscard]] bool recordsWhileMuted() const override { return false; }
    [[nodiscard]] std::string sessionSinkID() const override { return kSessionSink; }
    Status openSessionSink(const std::string& from) override {
        auto before = c_->sinks(ctx_);
        if (!before) return before.error();
        if (std::any_of(before->begin(), before->end(), [](const pulseDevice& d) { return d.id == kSessionSink; })) {
            return Error("a session sink exists already");
        }
        auto module = c_->loadModule(ctx_, "module-null-sink",
                                     std::string("sink_name=") + kSessionSink +
                                         " sink_properties='device.description=\"Corvantis session sound\"'");
        if (!module) return module.error();
        if (auto st = c_->setDefaultSink(ctx_, kSessionSink); !st) {
            (void)c_->unloadModule(ctx_, *module);
            return st;
        }
        // Streams already playing on the former default follow; new ones take the default.
        const auto was = std::find_if(before->begin(), before->end(), [&](const pulseDevice& d) { return d.id == from; });
        if (auto streams = c_->streams(ctx_); streams && was != before->end()) {
            for (const auto& st : *streams) {
                if (st.sink == was->index) (void)c_->moveStream(ctx_, st.index, kSessionSink);
            }
        }
        return {};
    }
    void closeSessionSink(const std::string& id) override {
        if (id != kSessionSink) return;
        auto sinks = c_->sinks(ctx_);
        if (!sinks) return;
        const auto own = std::find_if(sinks->begin(), sinks->end(), [](const pulseDevice& d) { return d.id == kSessionSink; });
        if (own == sinks->end()) return;
        const std::string target = defaultPlayback();
        if (auto streams = c_->streams(ctx_); streams && !target.empty() && target != kSessionSink) {
            for (const auto& st : *streams) {
                if (st.sink == own->index) (void)c_->moveStream(ctx_, st.index, target);
            }
        }
        if (own->module != PA_INVALID_INDEX) (void)c_->unloadModule(ctx_, own->module);
    }

private:
    static std::vector<soundDevice> plain(const Result<std::vector<pulseDevice>>& list) {
        std::vector<soundDevice> out;
        if (!list) return out;
        for (const auto& d : *list) {
            if (!d.id.empty() && !d.name.empty()) out.push_back({d.id, d.name});
        }
        return out;
    }
    Ctx ctx_ = Context::background();
    std::unique_ptr<pulseConnection> c_;
};

std::filesystem::path stateFilePath() {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "Tavimor" / "audio-routing.json";
}

}  // namespace

Result<std::unique_ptr<soundDevices>> OpenSoundDevices() {
    auto c = pulseConnection::Open(Context::background());
    if (!c) return c.error();
    return std::unique_ptr<soundDevices>(new pulseDevices(std::move(*c)));
}

audioRouting& sessionRouting() {
    static audioRouting routing([] {
        audioRouting::Options o;
        o.open = OpenSoundDevices;
        o.stateFile = stateFilePath;
        o.pid = static_cast<int>(::getpid());
        o.alive = [](int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); };
        return o;
    }());
    return routing;
}

std::function<void()> PrepareSessionAudio() { return sessionRouting().prepare(); }
bool SessionAudioActive() { return sessionRouting().active(); }
bool EnsurePlaybackOffCable() { return sessionRouting().ensurePlaybackOffCable(); }
void RestorePendingAudioRouting() { sessionRouting().restorePending(); }

}  // namespace corvantis::audio
