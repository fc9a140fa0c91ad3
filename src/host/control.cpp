#include "host/control.hpp"

#include <nlohmann/json.hpp>

namespace corvantis::host {

std::string capabilitiesMessage(const Capabilities& caps) {
    nlohmann::ordered_json msg;
    msg["type"] = "capabilities";
    msg["clipboard"] = caps.clipboard;
    msg["clipboardFiles"] = caps.clipboardFiles;
    msg["positionedWheel"] = caps.positionedWheel;
    msg["files"] = caps.files;
    msg["fileReceive"] = caps.fileReceive;
    msg["audio"] = caps.audio;
    msg["mic"] = caps.mic;
    if (!caps.micDevice.empty()) msg["micDevice"] = caps.micDevice;
    if (!caps.micProblem.empty()) msg["micProblem"] = caps.micProblem;
    msg["hostLink"] = caps.hostLink;
    msg["liveQuality"] = caps.liveQuality;
    // Device names come from the system and need not be valid UTF-8.
    return msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ChannelHandler::ChannelHandler(Ctx session, input::Device& device, Options opts)
    : session_(session),
      device_(device),
      opts_(std::move(opts)),
      input_(std::move(session), device),
      audioTrack_(opts_.audioTrack) {}

void ChannelHandler::controlOpened() {
    if (opts_.prepareAudio) opts_.prepareAudio();
    MicInfo mic;
    if (opts_.micInfo) mic = opts_.micInfo();

    Capabilities caps;
    caps.clipboard = device_.ClipboardAvailable();
    caps.clipboardFiles = caps.clipboard && opts_.clipboardFiles && device_.ClipboardFilesAvailable();
    caps.files = opts_.files;
    caps.fileReceive = opts_.fileReceive;
    caps.audio = audioTrack_;
    caps.mic = mic.usable;
    caps.micDevice = mic.device;
    caps.micProblem = mic.problem;
    caps.hostLink = opts_.hostLink;
    // A failed send means the channel is already closing, which ends the session by itself.
    if (opts_.send) (void)opts_.send(capabilitiesMessage(caps));

    if (opts_.controlReady) opts_.controlReady();
}

void ChannelHandler::controlClosed() { session_->cancel(); }

void ChannelHandler::message(Channel channel, bool isText, std::string_view data, const trace::ReceiveTimes& times) {
    if (!isText) return;

    if (channel == Channel::control) {
        nlohmann::json value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() || !value.is_object()) return;
        std::string type, id;
        for (auto [name, out] : {std::pair{"type", &type}, std::pair{"id", &id}}) {
            auto it = value.find(name);
            if (it == value.end() || it->is_null()) continue;
            if (!it->is_string()) return;
            *out = it->get<std::string>();
        }
        const ControlMessage msg{type, id, data, value};
        for (const MessageHandler* h : {&opts_.clipboard, &opts_.audio, &opts_.mic, &opts_.quality,
                                        &opts_.telemetry}) {
            if (*h && (*h)(msg)) return;
        }
        if (data.size() > kMaxInputMessage) return;
        auto ev = inputEventFromJSON(value);
        if (!ev) return;
        input_.handleInput(false, std::move(*ev));
        return;
    }

    if (data.size() > kMaxInputMessage) return;
    auto ev = decodeInputEvent(data);
    if (!ev || ev->event.type != "move") return;
    ev->received = times;
    input_.handleInput(true, std::move(*ev));
}

}  // namespace corvantis::host
