#include "rtc/dcep.hpp"

#include "rtc/detail/bytes.hpp"

namespace corvantis::rtc::dcep {
namespace {

constexpr std::size_t kOpenFixedSize = 12;

Error malformed(const char* what) { return Error(std::string("malformed data channel open: ") + what); }

bool knownType(std::uint8_t t) {
    switch (t) {
        case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82: return true;
        default: return false;
    }
}

}  // namespace

bool isOrdered(ChannelType t) { return (static_cast<std::uint8_t>(t) & 0x80) == 0; }

Reliability reliabilityOf(ChannelType t) {
    switch (static_cast<std::uint8_t>(t) & 0x7F) {
        case 0x01: return Reliability::Rexmit;
        case 0x02: return Reliability::Timed;
        default: return Reliability::Reliable;
    }
}

std::optional<std::uint32_t> Open::maxRetransmits() const {
    if (reliabilityOf(channelType) != Reliability::Rexmit) return std::nullopt;
    return reliability;
}

std::optional<std::uint32_t> Open::maxPacketLifeTime() const {
    if (reliabilityOf(channelType) != Reliability::Timed) return std::nullopt;
    return reliability;
}

std::optional<MessageType> messageType(std::span<const std::uint8_t> message) {
    if (message.empty()) return std::nullopt;
    if (message[0] == static_cast<std::uint8_t>(MessageType::Ack)) return MessageType::Ack;
    if (message[0] == static_cast<std::uint8_t>(MessageType::Open)) return MessageType::Open;
    return std::nullopt;
}

Result<Open> parseOpen(std::span<const std::uint8_t> message) {
    ByteReader r(message);
    std::uint8_t type = r.u8();
    std::uint8_t channelType = r.u8();
    Open o;
    o.priority = r.u16();
    o.reliability = r.u32();
    std::size_t labelLen = r.u16();
    std::size_t protocolLen = r.u16();
    if (!r.ok()) return malformed("shorter than its fixed part");
    if (type != static_cast<std::uint8_t>(MessageType::Open)) return malformed("not an open message");
    if (!knownType(channelType)) return malformed("unknown channel type");
    if (message.size() != kOpenFixedSize + labelLen + protocolLen) {
        return malformed("label and protocol lengths do not match the message");
    }
    o.channelType = static_cast<ChannelType>(channelType);
    auto label = r.bytes(labelLen);
    auto protocol = r.bytes(protocolLen);
    o.label.assign(label.begin(), label.end());
    o.protocol.assign(protocol.begin(), protocol.end());
    return o;
}

Result<Bytes> buildOpen(const Open& open) {
    if (open.label.size() > 0xFFFF || open.protocol.size() > 0xFFFF) {
        return Error("data channel open: label or protocol longer than 65535 bytes");
    }
    if (!knownType(static_cast<std::uint8_t>(open.channelType))) return Error("data channel open: unknown channel type");
    Bytes out;
    out.reserve(kOpenFixedSize + open.label.size() + open.protocol.size());
    ByteWriter w(out);
    w.u8(static_cast<std::uint8_t>(MessageType::Open));
    w.u8(static_cast<std::uint8_t>(open.channelType));
    w.u16(open.priority);
    w.u32(reliabilityOf(open.channelType) == Reliability::Reliable ? 0 : open.reliability);
    w.u16(static_cast<std::uint16_t>(open.label.size()));
    w.u16(static_cast<std::uint16_t>(open.protocol.size()));
    w.text(open.label);
    w.text(open.protocol);
    return out;
}

Bytes buildAck() { return Bytes{static_cast<std::uint8_t>(MessageType::Ack)}; }

std::uint32_t ppidFor(bool text, std::size_t size) {
    if (size == 0) return text ? kPpidStringEmpty : kPpidBinaryEmpty;
    return text ? kPpidString : kPpidBinary;
}

std::optional<bool> isTextPpid(std::uint32_t ppid) {
    switch (ppid) {
        case kPpidString: case kPpidStringEmpty: return true;
        case kPpidBinary: case kPpidBinaryEmpty: return false;
        default: return std::nullopt;
    }
}

}  // namespace corvantis::rtc::dcep
