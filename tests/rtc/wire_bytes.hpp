// Test input written as hexadecimal with spaces or line breaks, the way packet dumps read.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/codec.hpp"

namespace corvantis::test {

inline Bytes hex(std::string_view text) {
    std::string clean;
    for (char c : text) {
        if (c != ' ' && c != '\n') clean += c;
    }
    auto b = hexDecode(clean);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace corvantis::test
