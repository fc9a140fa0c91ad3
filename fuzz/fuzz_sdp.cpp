// libFuzzer target: SDP parsing and answer building. Invariant: an answer we build parses again
// and states exactly the sections the offer had, with the payload numbers we chose.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp.hpp"

using namespace corvantis;
using namespace corvantis::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sdp::videoExtMapID(text, sdp::kPlayoutDelayUri);
    auto offer = sdp::parse(text);
    if (!offer.ok()) return 0;
    (void)sdp::offersOpus(*offer);

    sdp::AnswerOptions o;
    o.sessionId = 1;
    o.iceUfrag = "hostUfrag";
    o.icePwd = "hostPasswordHostPassword";
    o.fingerprint = {"sha-256", Bytes(32, 0xAB)};
    o.address = {10, 77, 0, 1};
    o.port = 40000;
    o.video = sdp::LocalTrack{1, "c", "corvantis", "desktop",
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
    o.audio = sdp::LocalTrack{2, "c", "corvantis", "system-audio", "minptime=10;useinbandfec=1"};
    for (bool withVideo : {true, false}) {
        if (!withVideo) o.video.reset();
        auto a = sdp::buildAnswer(*offer, o);
        if (!a.ok()) continue;
        auto back = sdp::parse(a->sdp);
        if (!back.ok() || back->media.size() != offer->media.size()) __builtin_trap();
        for (std::size_t i = 0; i < a->media.size(); ++i) {
            const auto& n = a->media[i];
            const auto& m = back->media[i];
            if ((m.port != 0) != n.accepted) __builtin_trap();
            if (n.accepted && n.payloadType >= 0 && !m.codec(n.payloadType)) __builtin_trap();
        }
    }
    return 0;
}
