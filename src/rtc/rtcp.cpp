#include "rtc/rtcp.hpp"

#include <algorithm>
#include <limits>

#include "rtc/detail/bytes.hpp"

namespace corvantis::rtc::rtcp {
namespace {

constexpr std::size_t kReportBlockSize = 24;
constexpr std::uint64_t kNtpUnixOffset = 2208988800ull;  // seconds from 1900 to 1970

Error malformed(const char* what) { return Error(std::string("malformed rtcp packet: ") + what); }

ReportBlock readBlock(ByteReader& r) {
    ReportBlock b;
    b.ssrc = r.u32();
    b.fractionLost = r.u8();
    std::uint32_t lost = r.u24();
    // 24-bit two's complement.
    b.cumulativeLost = static_cast<std::int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
    b.highestSequence = r.u32();
    b.jitter = r.u32();
    b.lastSR = r.u32();
    b.delaySinceLastSR = r.u32();
    return b;
}

Result<std::vector<ReportBlock>> readBlocks(ByteReader& r, std::size_t count) {
    if (r.remaining() < count * kReportBlockSize) return malformed("report blocks past the packet");
    std::vector<ReportBlock> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(readBlock(r));
    return blocks;
}

Result<SourceDescription> readSdes(std::span<const std::uint8_t> body, std::size_t count) {
    SourceDescription s;
    std::size_t pos = 0;
    for (std::size_t c = 0; c < count; ++c) {
        if (body.size() - pos < 4) return malformed("sdes chunk past the packet");
        SdesChunk chunk;
        chunk.ssrc = loadU32(body.data() + pos);
        pos += 4;
        // Items until a zero type byte, then padding to the next 32-bit boundary.
        while (true) {
            if (pos >= body.size()) return malformed("sdes items without end");
            std::uint8_t type = body[pos];
            if (type == 0) {
                pos = (pos + 4) / 4 * 4;
                break;
            }
            if (body.size() - pos < 2) return malformed("sdes item past the packet");
            std::size_t len = body[pos + 1];
            if (body.size() - pos - 2 < len) return malformed("sdes item past the packet");
            chunk.items.push_back({type, std::string(reinterpret_cast<const char*>(body.data() + pos + 2), len)});
            pos += 2 + len;
        }
        if (pos > body.size()) return malformed("sdes padding past the packet");
        s.chunks.push_back(std::move(chunk));
    }
    return s;
}

Result<Goodbye> readBye(std::span<const std::uint8_t> body, std::size_t count) {
    Goodbye b;
    ByteReader r(body);
    if (r.remaining() < count * 4) return malformed("bye sources past the packet");
    for (std::size_t i = 0; i < count; ++i) b.ssrcs.push_back(r.u32());
    if (r.remaining() > 0) {
        std::size_t len = r.u8();
        auto text = r.bytes(len);
        if (!r.ok()) return malformed("bye reason past the packet");
        b.reason.assign(reinterpret_cast<const char*>(text.data()), text.size());
    }
    return b;
}

Result<TransportCC> readTransportCC(ByteReader& r, std::uint32_t sender, std::uint32_t media) {
    TransportCC t;
    t.senderSsrc = sender;
    t.mediaSsrc = media;
    t.baseSequence = r.u16();
    t.statusCount = r.u16();
    std::uint32_t ref = r.u24();
    t.referenceTime = static_cast<std::int32_t>(ref & 0x800000 ? ref | 0xFF000000u : ref);
    t.feedbackCount = r.u8();
    if (!r.ok()) return malformed("transport-cc header past the packet");

    // Packet status chunks (draft-holmer-rmcat-transport-wide-cc-extensions-01, 3.1.1-3.1.4).
    t.packets.reserve(t.statusCount);
    auto push = [&](std::uint8_t symbol) -> Status {
        if (symbol == 3) return malformed("transport-cc reserved status symbol");
        if (t.packets.size() < t.statusCount) {
            TransportCC::PacketResult p;
            p.sequence = static_cast<std::uint16_t>(t.baseSequence + t.packets.size());
            p.status = static_cast<TransportCC::Status>(symbol);
            t.packets.push_back(p);
        }
        return {};
    };
    while (t.packets.size() < t.statusCount) {
        std::uint16_t chunk = r.u16();
        if (!r.ok()) return malformed("transport-cc chunks past the packet");
        if ((chunk & 0x8000) == 0) {
            // Run length: 2-bit symbol, 13-bit run.
            std::uint8_t symbol = (chunk >> 13) & 0x3;
            std::size_t run = chunk & 0x1FFF;
            if (run == 0) return malformed("transport-cc empty run");
            for (std::size_t i = 0; i < run && t.packets.size() < t.statusCount; ++i) {
                if (auto s = push(symbol); !s.ok()) return s.error();
            }
        } else if ((chunk & 0x4000) == 0) {
            for (int i = 13; i >= 0; --i) (void)push((chunk >> i) & 0x1);  // one-bit symbols: 0 or 1
        } else {
            for (int i = 12; i >= 0; i -= 2) {
                if (auto s = push((chunk >> i) & 0x3); !s.ok()) return s.error();
            }
        }
    }
    std::int64_t arrival = std::int64_t(t.referenceTime) * 64000;
    for (auto& p : t.packets) {
        if (p.status == TransportCC::Status::SmallDelta) {
            p.delta = r.u8();
        } else if (p.status == TransportCC::Status::LargeDelta) {
            p.delta = static_cast<std::int16_t>(r.u16());
        } else {
            continue;
        }
        if (!r.ok()) return malformed("transport-cc deltas past the packet");
        arrival += std::int64_t(p.delta) * 250;
        p.arrivalUs = arrival;
    }
    return t;
}

Result<Packet> readFeedback(PacketType type, std::uint8_t fmt, std::span<const std::uint8_t> body) {
    ByteReader r(body);
    std::uint32_t sender = r.u32();
    std::uint32_t media = r.u32();
    if (!r.ok()) return malformed("feedback shorter than its two ssrcs");
    if (type == PacketType::TransportFeedback && fmt == kFmtNack) {
        if (r.remaining() == 0 || r.remaining() % 4 != 0) return malformed("nack without whole items");
        Nack n{sender, media, {}};
        while (r.remaining() >= 4) {
            std::uint16_t pid = r.u16();
            std::uint16_t blp = r.u16();
            n.items.emplace_back(pid, blp);
        }
        return Packet(std::move(n));
    }
    if (type == PacketType::TransportFeedback && fmt == kFmtTransportCC) {
        auto t = readTransportCC(r, sender, media);
        if (!t.ok()) return t.error();
        return Packet(std::move(*t));
    }
    if (type == PacketType::PayloadFeedback && fmt == kFmtPli) {
        return Packet(Pli{sender, media});
    }
    if (type == PacketType::PayloadFeedback && fmt == kFmtFir) {
        if (r.remaining() == 0 || r.remaining() % 8 != 0) return malformed("fir without whole entries");
        Fir f;
        f.senderSsrc = sender;
        while (r.remaining() >= 8) {
            Fir::Entry e;
            e.ssrc = r.u32();
            e.sequence = r.u8();
            r.skip(3);
            f.entries.push_back(e);
        }
        return Packet(std::move(f));
    }
    if (type == PacketType::PayloadFeedback && fmt == kFmtAfb && r.remaining() >= 8) {
        auto id = r.bytes(4);
        if (std::equal(id.begin(), id.end(), "REMB")) {
            Remb m;
            m.senderSsrc = sender;
            std::size_t n = r.u8();
            std::uint32_t v = r.u24();
            std::uint32_t exp = v >> 18;
            std::uint64_t mantissa = v & 0x3FFFF;
            // 18-bit mantissa shifted by up to 63: saturate where it would not fit 64 bits.
            if (mantissa != 0 && exp > 46 && (mantissa >> (64 - exp)) != 0) {
                m.bitrate = std::numeric_limits<std::uint64_t>::max();
            } else {
                m.bitrate = mantissa << exp;
            }
            if (r.remaining() != n * 4) return malformed("remb ssrc count does not match");
            for (std::size_t i = 0; i < n; ++i) m.ssrcs.push_back(r.u32());
            return Packet(std::move(m));
        }
    }
    return Packet(Other{static_cast<std::uint8_t>(type), fmt, Bytes(body.begin(), body.end())});
}

void writeHeader(Bytes& out, std::uint8_t count, PacketType type, std::size_t bodySize) {
    ByteWriter w(out);
    w.u8(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
    w.u8(static_cast<std::uint8_t>(type));
    w.u16(static_cast<std::uint16_t>(bodySize / 4));  // length in words minus one, header included
}

void writeBlock(ByteWriter& w, const ReportBlock& b) {
    w.u32(b.ssrc);
    w.u8(b.fractionLost);
    w.u24(static_cast<std::uint32_t>(b.cumulativeLost) & 0xFFFFFF);
    w.u32(b.highestSequence);
    w.u32(b.jitter);
    w.u32(b.lastSR);
    w.u32(b.delaySinceLastSR);
}

}  // namespace

std::vector<std::uint16_t> Nack::lostSequences() const {
    std::vector<std::uint16_t> out;
    for (auto [pid, blp] : items) {
        out.push_back(pid);
        for (int i = 0; i < 16; ++i) {
            if (blp & (1u << i)) out.push_back(static_cast<std::uint16_t>(pid + i + 1));
        }
    }
    return out;
}

Result<std::vector<Packet>> parse(std::span<const std::uint8_t> d) {
    std::vector<Packet> out;
    std::size_t pos = 0;
    if (d.size() < 4) return malformed("shorter than a header");
    while (pos < d.size()) {
        if (d.size() - pos < 4) return malformed("trailing bytes after the last packet");
        const std::uint8_t* h = d.data() + pos;
        if ((h[0] >> 6) != 2) return malformed("version is not 2");
        bool padding = (h[0] & 0x20) != 0;
        std::uint8_t count = h[0] & 0x1F;
        auto type = static_cast<PacketType>(h[1]);
        std::size_t size = (std::size_t(loadU16(h + 2)) + 1) * 4;
        if (size > d.size() - pos) return malformed("length past the datagram");
        auto body = d.subspan(pos + 4, size - 4);
        pos += size;
        if (padding) {
            if (pos != d.size()) return malformed("padding before the last packet");
            std::size_t pad = body.empty() ? 0 : body.back();
            if (pad == 0 || pad > body.size()) return malformed("bad padding count");
            body = body.first(body.size() - pad);
        }

        ByteReader r(body);
        switch (type) {
            case PacketType::SenderReport: {
                SenderReport sr;
                sr.ssrc = r.u32();
                sr.ntpTime = r.u64();
                sr.rtpTime = r.u32();
                sr.packetCount = r.u32();
                sr.octetCount = r.u32();
                if (!r.ok()) return malformed("sender report shorter than its sender info");
                auto blocks = readBlocks(r, count);
                if (!blocks.ok()) return blocks.error();
                sr.reports = std::move(*blocks);
                out.emplace_back(std::move(sr));
                break;
            }
            case PacketType::ReceiverReport: {
                ReceiverReport rr;
                rr.ssrc = r.u32();
                if (!r.ok()) return malformed("receiver report without ssrc");
                auto blocks = readBlocks(r, count);
                if (!blocks.ok()) return blocks.error();
                rr.reports = std::move(*blocks);
                out.emplace_back(std::move(rr));
                break;
            }
            case PacketType::SourceDescription: {
                auto s = readSdes(body, count);
                if (!s.ok()) return s.error();
                out.emplace_back(std::move(*s));
                break;
            }
            case PacketType::Goodbye: {
                auto b = readBye(body, count);
                if (!b.ok()) return b.error();
                out.emplace_back(std::move(*b));
                break;
            }
            case PacketType::TransportFeedback:
            case PacketType::PayloadFeedback: {
                auto f = readFeedback(type, count, body);
                if (!f.ok()) return f.error();
                out.push_back(std::move(*f));
                break;
            }
            default:
                out.emplace_back(Other{h[1], count, Bytes(body.begin(), body.end())});
                break;
        }
    }
    return out;
}

Bytes buildSenderReport(const SenderReport& sr) {
    Bytes out;
    std::size_t n = std::min<std::size_t>(sr.reports.size(), 31);
    writeHeader(out, static_cast<std::uint8_t>(n), PacketType::SenderReport, 24 + n * kReportBlockSize);
    ByteWriter w(out);
    w.u32(sr.ssrc);
    w.u64(sr.ntpTime);
    w.u32(sr.rtpTime);
    w.u32(sr.packetCount);
    w.u32(sr.octetCount);
    for (std::size_t i = 0; i < n; ++i) writeBlock(w, sr.reports[i]);
    return out;
}

Bytes buildReceiverReport(const ReceiverReport& rr) {
    Bytes out;
    std::size_t n = std::min<std::size_t>(rr.reports.size(), 31);
    writeHeader(out, static_cast<std::uint8_t>(n), PacketType::ReceiverReport, 4 + n * kReportBlockSize);
    ByteWriter w(out);
    w.u32(rr.ssrc);
    for (std::size_t i = 0; i < n; ++i) writeBlock(w, rr.reports[i]);
    return out;
}

Bytes buildSdesCname(std::uint32_t ssrc, std::string_view cname) {
    cname = cname.substr(0, 255);
    // ssrc, CNAME item, the terminating zero, padded to a word.
    std::size_t body = (4 + 2 + cname.size() + 1 + 3) / 4 * 4;
    Bytes out;
    writeHeader(out, 1, PacketType::SourceDescription, body);
    ByteWriter w(out);
    w.u32(ssrc);
    w.u8(1);
    w.u8(static_cast<std::uint8_t>(cname.size()));
    w.text(cname);
    w.zeros(body - 4 - 2 - cname.size());
    return out;
}

Bytes buildNack(std::uint32_t senderSsrc, std::uint32_t mediaSsrc, std::span<const std::uint16_t> lost) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> items;
    for (auto seq : lost) {
        if (!items.empty()) {
            auto diff = static_cast<std::uint16_t>(seq - items.back().first);
            if (diff == 0) continue;
            if (diff <= 16) {
                items.back().second = static_cast<std::uint16_t>(items.back().second | (1u << (diff - 1)));
                continue;
            }
        }
        items.emplace_back(seq, 0);
    }
    Bytes out;
    writeHeader(out, kFmtNack, PacketType::TransportFeedback, 8 + items.size() * 4);
    ByteWriter w(out);
    w.u32(senderSsrc);
    w.u32(mediaSsrc);
    for (auto [pid, blp] : items) {
        w.u16(pid);
        w.u16(blp);
    }
    return out;
}

Bytes buildPli(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
    Bytes out;
    writeHeader(out, kFmtPli, PacketType::PayloadFeedback, 8);
    ByteWriter w(out);
    w.u32(senderSsrc);
    w.u32(mediaSsrc);
    return out;
}

std::uint64_t toNtp(std::chrono::system_clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::uint64_t>(us / 1000000) + kNtpUnixOffset;
    auto frac = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
    return secs << 32 | frac;
}

std::optional<std::chrono::microseconds> roundTripTime(std::uint32_t arrivalNtpMiddle, const ReportBlock& block) {
    if (block.lastSR == 0) return std::nullopt;
    auto rtt = static_cast<std::int32_t>(arrivalNtpMiddle - block.lastSR - block.delaySinceLastSR);
    if (rtt < 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<std::int64_t>(rtt) * 1000000 / 65536);
}

}  // namespace corvantis::rtc::rtcp
