#include <gtest/gtest.h>

#include "base/error.hpp"

using namespace corvantis;

TEST(Error, WrapKeepsIdentityThroughTheChain) {
    const Error pin("被控端证书与配对链接不符，请从被控端重新复制链接");
    Error inner = wrap("tls handshake: %w", pin);
    Error outer = wrap("Post \"https://10.0.0.2:5000/connect\": %w", inner);

    EXPECT_TRUE(outer.is(pin));
    EXPECT_TRUE(outer.is(inner));
    EXPECT_FALSE(pin.is(outer));
    EXPECT_EQ(outer.text(),
              "Post \"https://10.0.0.2:5000/connect\": tls handshake: "
              "被控端证书与配对链接不符，请从被控端重新复制链接");
    ASSERT_TRUE(outer.cause().has_value());
    EXPECT_EQ(*outer.cause(), inner);

    // Same text is not the same error.
    const Error lookalike(pin.text());
    EXPECT_FALSE(outer.is(lookalike));
}

TEST(Error, WrapFormats) {
    const Error cause("address already in use");
    EXPECT_EQ(wrap("无法监听 TCP：%w", cause).text(), "无法监听 TCP：address already in use");
    EXPECT_EQ(wrap("listen", cause).text(), "listen: address already in use");
    EXPECT_EQ(wrap("%w (retrying)", cause).text(), "address already in use (retrying)");
}

TEST(Result, ValueAndError) {
    Result<int> good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);

    Result<int> bad = Error("nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "nope");

    Status fine;
    EXPECT_TRUE(fine.ok());
    Status failed = Error("x");
    EXPECT_FALSE(failed.ok());
}
