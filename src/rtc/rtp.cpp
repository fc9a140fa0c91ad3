#include "rtc/rtp.hpp"

#include <algorithm>
#include <cstring>

#include "rtc/detail/bytes.hpp"

namespace corvantis::rtc::rtp {
namespace {

Error malformed(const char* what) { return Error(std::string("malformed rtp packet: ") + what); }

bool isOneByte(std::uint16_t profile) { return profile == kOneByteProfile; }
bool isTwoByte(std::uint16_t profile) { return (profile & 0xFFF0) == kTwoByteProfile; }

// RFC 8285 4.2 / 4.3.
Status readElements(std::span<const std::uint8_t> block, bool oneByte, Header::Extensions& out) {
    std::size_t i = 0;
    while (i < block.size()) {
        std::uint8_t b = block[i];
        // Padding: a zero byte in the two-byte form, an element id of 0 in the one-byte form.
        if (oneByte ? (b >> 4) == 0 : b == 0) {
            ++i;
            continue;
        }
        std::uint8_t id;
        std::size_t len;
        if (oneByte) {
            id = b >> 4;
            len = (b & 0x0F) + 1u;
            if (id == 15) return {};  // reserved: stop reading the block
            i += 1;
        } else {
            if (i + 2 > block.size()) return malformed("extension element header past the block");
            id = b;
            len = block[i + 1];
            i += 2;
        }
        if (len > block.size() - i) return malformed("extension element past the block");
        if (out.count == kMaxExtensions) return malformed("too many header extensions");
        out.items[out.count++] = Extension{id, block.subspan(i, len)};
        i += len;
    }
    return {};
}

// The elements the packet will carry: the old ones not overridden, then the new ones.
struct Planned {
    std::array<Extension, kMaxExtensions * 2> items{};
    std::size_t count = 0;
    bool oneByte = true;
    std::size_t blockSize = 0;  // element bytes padded to a multiple of four
};

Result<Planned> plan(const Header& h, std::span<const Extension> set) {
    Planned p;
    for (const auto& e : h.extensions.all()) {
        bool replaced = std::any_of(set.begin(), set.end(), [&](const Extension& s) { return s.id == e.id; });
        if (!replaced) p.items[p.count++] = e;
    }
    if (set.size() > kMaxExtensions) return malformed("too many header extensions");
    for (const auto& e : set) {
        if (e.id == 0) return Error("rtp header extension id 0 is reserved");
        if (e.data.size() > 255) return Error("rtp header extension longer than 255 bytes");
        // A later duplicate in `set` replaces an earlier one.
        auto* same = std::find_if(p.items.begin(), p.items.begin() + p.count, [&](const Extension& x) {
            return x.id == e.id;
        });
        if (same != p.items.begin() + p.count) {
            *same = e;
        } else {
            p.items[p.count++] = e;
        }
    }
    // What we write must read back: no more elements than parse accepts.
    if (p.count > kMaxExtensions) return Error("rtp write: more than 32 header extensions");
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < p.count; ++i) {
        const auto& e = p.items[i];
        if (e.id > 14 || e.data.empty() || e.data.size() > 16) p.oneByte = false;
    }
    for (std::size_t i = 0; i < p.count; ++i) bytes += (p.oneByte ? 1 : 2) + p.items[i].data.size();
    p.blockSize = (bytes + 3) / 4 * 4;
    return p;
}

// Writes the extension header and elements at `dst`; returns the bytes written (4 + block).
std::size_t writeBlock(const Planned& p, std::uint8_t* dst) {
    storeU16(dst, p.oneByte ? kOneByteProfile : kTwoByteProfile);
    storeU16(dst + 2, static_cast<std::uint16_t>(p.blockSize / 4));
    std::uint8_t* w = dst + 4;
    for (std::size_t i = 0; i < p.count; ++i) {
        const auto& e = p.items[i];
        if (p.oneByte) {
            *w++ = static_cast<std::uint8_t>(e.id << 4 | (e.data.size() - 1));
        } else {
            *w++ = e.id;
            *w++ = static_cast<std::uint8_t>(e.data.size());
        }
        if (!e.data.empty()) std::memcpy(w, e.data.data(), e.data.size());
        w += e.data.size();
    }
    std::memset(w, 0, dst + 4 + p.blockSize - w);
    return 4 + p.blockSize;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> Header::Extensions::find(std::uint8_t id) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (items[i].id == id) return items[i].data;
    }
    return std::nullopt;
}

bool looksLikeRtp(std::span<const std::uint8_t> d) {
    return d.size() >= kFixedHeaderSize && d[0] >= 128 && d[0] <= 191;
}

bool looksLikeRtcp(std::span<const std::uint8_t> d) {
    return d.size() >= 8 && d[0] >= 128 && d[0] <= 191 && d[1] >= 192 && d[1] <= 223;
}

Result<Header> parse(std::span<const std::uint8_t> packet) {
    ByteReader r(packet);
    Header h;
    std::uint8_t b0 = r.u8();
    std::uint8_t b1 = r.u8();
    h.sequence = r.u16();
    h.timestamp = r.u32();
    h.ssrc = r.u32();
    if (!r.ok()) return malformed("shorter than the fixed header");
    if ((b0 >> 6) != 2) return malformed("version is not 2");
    h.padding = (b0 & 0x20) != 0;
    h.extension = (b0 & 0x10) != 0;
    h.csrcCount = b0 & 0x0F;
    h.marker = (b1 & 0x80) != 0;
    h.payloadType = b1 & 0x7F;
    for (std::size_t i = 0; i < h.csrcCount; ++i) h.csrc[i] = r.u32();
    if (!r.ok()) return malformed("csrc list past the end");
    if (h.extension) {
        h.extensionProfile = r.u16();
        std::size_t words = r.u16();
        h.extensionOffset = r.offset();
        auto block = r.bytes(words * 4);
        if (!r.ok()) return malformed("header extension past the end");
        h.extensionSize = block.size();
        if (isOneByte(h.extensionProfile) || isTwoByte(h.extensionProfile)) {
            if (auto s = readElements(block, isOneByte(h.extensionProfile), h.extensions); !s.ok()) return s.error();
        }
    }
    h.headerSize = r.offset();
    std::size_t rest = packet.size() - h.headerSize;
    if (h.padding) {
        std::size_t pad = rest == 0 ? 0 : packet.back();
        if (pad == 0 || pad > rest) return malformed("bad padding count");
        h.paddingSize = pad;
    }
    h.payloadSize = rest - h.paddingSize;
    return h;
}

void rewriteInPlace(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint8_t payloadType) {
    if (packet.size() < kFixedHeaderSize) return;
    packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (payloadType & 0x7F));
    storeU32(packet.data() + 8, ssrc);
}

std::size_t writtenSize(const Header& h, std::span<const Extension> extensions) {
    std::size_t ext = 0;
    for (const auto& e : h.extensions.all()) ext += 2 + e.data.size();
    for (const auto& e : extensions) ext += 2 + e.data.size();
    std::size_t fixed = kFixedHeaderSize + 4u * h.csrcCount;
    std::size_t opaque = (h.extension && h.extensions.count == 0) ? 4 + h.extensionSize : 0;
    return fixed + std::max(opaque, ext ? 4 + (ext + 3) / 4 * 4 : 0) + h.payloadSize + h.paddingSize;
}

Result<std::size_t> writePacket(std::span<const std::uint8_t> in, const Header& h, const Outgoing& o,
                                std::span<std::uint8_t> out) {
    if (in.size() != h.headerSize + h.payloadSize + h.paddingSize) {
        return Error("rtp write: header does not describe this packet");
    }
    // A block in an unknown profile cannot be merged with ours: keep it as it is when nothing is set.
    bool opaque = h.extension && !isOneByte(h.extensionProfile) && !isTwoByte(h.extensionProfile);
    if (opaque && !o.extensions.empty()) return Error("rtp write: packet carries a foreign extension profile");
    auto p = plan(h, o.extensions);
    if (!p.ok()) return p.error();

    std::size_t fixed = kFixedHeaderSize + 4u * h.csrcCount;
    std::size_t ext = opaque ? 4 + h.extensionSize : (p->count ? 4 + p->blockSize : 0);
    std::size_t body = h.payloadSize + h.paddingSize;
    std::size_t total = fixed + ext + body;
    if (total > out.size()) return Error("rtp write: packet does not fit the buffer");

    std::memcpy(out.data(), in.data(), fixed);
    std::uint8_t* dst = out.data();
    dst[0] = static_cast<std::uint8_t>((dst[0] & ~0x10) | (ext ? 0x10 : 0));
    rewriteInPlace(out.first(fixed), o.ssrc, o.payloadType);
    if (opaque) {
        std::memcpy(dst + fixed, in.data() + h.extensionOffset - 4, ext);
    } else if (ext) {
        writeBlock(*p, dst + fixed);
    }
    std::memcpy(dst + fixed + ext, in.data() + h.headerSize, body);
    return total;
}

Result<Bytes> build(const Header& h, std::span<const Extension> extensions, std::span<const std::uint8_t> payload,
                    std::size_t paddingSize) {
    if (paddingSize > 255) return Error("rtp build: padding longer than 255 bytes");
    if (h.csrcCount > 15) return Error("rtp build: more than 15 csrcs");
    Header base;
    auto p = plan(base, extensions);
    if (!p.ok()) return p.error();
    std::size_t fixed = kFixedHeaderSize + 4u * h.csrcCount;
    std::size_t ext = p->count ? 4 + p->blockSize : 0;
    Bytes out(fixed + ext + payload.size() + paddingSize);
    out[0] = static_cast<std::uint8_t>(0x80 | (paddingSize ? 0x20 : 0) | (ext ? 0x10 : 0) | h.csrcCount);
    out[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7F));
    storeU16(out.data() + 2, h.sequence);
    storeU32(out.data() + 4, h.timestamp);
    storeU32(out.data() + 8, h.ssrc);
    for (std::size_t i = 0; i < h.csrcCount; ++i) storeU32(out.data() + 12 + 4 * i, h.csrc[i]);
    if (ext) writeBlock(*p, out.data() + fixed);
    if (!payload.empty()) std::memcpy(out.data() + fixed + ext, payload.data(), payload.size());
    if (paddingSize) out.back() = static_cast<std::uint8_t>(paddingSize);
    return out;
}

std::array<std::uint8_t, 3> playoutDelay(std::uint16_t min10ms, std::uint16_t max10ms) {
    std::uint32_t v = std::uint32_t(min10ms & 0x0FFF) << 12 | (max10ms & 0x0FFF);
    return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> readPlayoutDelay(std::span<const std::uint8_t> d) {
    if (d.size() != 3) return std::nullopt;
    std::uint32_t v = loadU24(d.data());
    return std::pair{std::uint16_t(v >> 12), std::uint16_t(v & 0x0FFF)};
}

std::array<std::uint8_t, 2> transportSequence(std::uint16_t seq) {
    return {std::uint8_t(seq >> 8), std::uint8_t(seq)};
}

std::optional<std::uint16_t> readTransportSequence(std::span<const std::uint8_t> d) {
    if (d.size() != 2) return std::nullopt;
    return loadU16(d.data());
}

}  // namespace corvantis::rtc::rtp
