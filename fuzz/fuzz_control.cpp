// libFuzzer target: messages on the session's control and pointer channels, as a viewer sends
// them, through the whole dispatch (JSON, the quality and telemetry handlers, input decoding and
// ordering) into a device that takes every event. The first byte picks the channel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/control.hpp"
#include "video/quality.hpp"

using namespace corvantis;

namespace {

class NullDevice final : public input::Device {
public:
    Status Apply(const input::Event&) override { return {}; }
    void ReleaseAll() override {}
    [[nodiscard]] bool ClipboardAvailable() const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static NullDevice device;
    static video::viewerStats viewer;
    static video::qualitySwitch quality;
    auto session = Context::withCancel(Context::background());
    host::ChannelHandler::Options opts;
    opts.quality = [](const host::ControlMessage& m) { return video::handleQuality(m.type, m.text, quality); };
    opts.telemetry = [](const host::ControlMessage& m) {
        return video::handleTelemetry(m.type, m.text, viewer, video::qualityClock::now());
    };
    host::ChannelHandler handler(session, device, opts);
    const auto channel = (data[0] & 1) != 0 ? host::Channel::pointer : host::Channel::control;
    handler.message(channel, true, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    handler.releaseAll();
    (void)quality.disarm();
    return 0;
}
