// libFuzzer target: a manifest body as the distribution host sends it (updates and the FFmpeg
// runtime). Invariant: when the strict reading accepts an object, the text it keeps of each member
// (what a signature is checked over) reads back to exactly that member's value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "signaling/json.hpp"
#include "update/envelope.hpp"
#include "update/update.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // A key no input is signed with: the envelope is read and refused at the signature.
    static const auto client = update::Client::make(
        {"0.6.0", "https://updates.example/tavimor/updates/linux-amd64.json", std::string(43, 'A') + "="});
    if (client) (void)client->verify(body);

    std::map<std::string, std::string_view> raw;
    auto value = update::parseStrict(body, &raw);
    if (!value || !value->is_object()) return 0;
    if (raw.size() != value->size()) __builtin_trap();
    for (const auto& [name, text] : raw) {
        auto member = signaling::parseJSON(text);
        if (!member || *member != (*value)[name]) __builtin_trap();
    }
    return 0;
}
