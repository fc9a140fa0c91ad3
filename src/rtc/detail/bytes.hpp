// Big-endian access to wire bytes. Every read is bounds-checked: a reader that runs past its end
// stays failed and returns zeros, so a parser checks `ok()` once after a group of reads instead of
// before each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvantis::rtc {

inline std::uint16_t loadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t loadU24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}
inline std::uint32_t loadU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint64_t loadU64(const std::uint8_t* p) {
    return std::uint64_t(loadU32(p)) << 32 | loadU32(p + 4);
}
inline void storeU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void storeU24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
}
inline void storeU32(std::uint8_t* p, std::uint32_t v) {
    storeU16(p, static_cast<std::uint16_t>(v >> 16));
    storeU16(p + 2, static_cast<std::uint16_t>(v));
}
inline void storeU64(std::uint8_t* p, std::uint64_t v) {
    storeU32(p, static_cast<std::uint32_t>(v >> 32));
    storeU32(p + 4, static_cast<std::uint32_t>(v));
}

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::size_t offset() const { return pos_; }
    [[nodiscard]] std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }

    std::uint8_t u8() { return need(1) ? data_[pos_++] : 0; }
    std::uint16_t u16() { return take<std::uint16_t>(2, loadU16); }
    std::uint32_t u24() { return take<std::uint32_t>(3, loadU24); }
    std::uint32_t u32() { return take<std::uint32_t>(4, loadU32); }
    std::uint64_t u64() { return take<std::uint64_t>(8, loadU64); }
    // The next n bytes (empty and failed when fewer remain).
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!need(n)) return {};
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    void skip(std::size_t n) { (void)bytes(n); }

private:
    bool need(std::size_t n) {
        if (!ok_ || data_.size() - pos_ < n) ok_ = false;
        return ok_;
    }
    template <class T, class F>
    T take(std::size_t n, F load) {
        if (!need(n)) return 0;
        T v = load(data_.data() + pos_);
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Appends big-endian values to a growing buffer.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { grow(2, [&](std::uint8_t* p) { storeU16(p, v); }); }
    void u24(std::uint32_t v) { grow(3, [&](std::uint8_t* p) { storeU24(p, v); }); }
    void u32(std::uint32_t v) { grow(4, [&](std::uint8_t* p) { storeU32(p, v); }); }
    void u64(std::uint64_t v) { grow(8, [&](std::uint8_t* p) { storeU64(p, v); }); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    [[nodiscard]] std::size_t size() const { return out_.size(); }

private:
    template <class F>
    void grow(std::size_t n, F store) {
        out_.resize(out_.size() + n);
        store(out_.data() + out_.size() - n);
    }
    std::vector<std::uint8_t>& out_;
};

}  // namespace corvantis::rtc
