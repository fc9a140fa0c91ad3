#include "pairing/invite.hpp"

#include <cstring>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvantis::pairing {
namespace {

const net::Endpoint kHost{{10, 77, 0, 2}, 41234};

// A valid link's two query values, to build variants from.
constexpr std::string_view kFp = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

std::string link(std::string_view authority, std::string_view rest = "") {
    return "corvantis://" + std::string(authority) + "?fp=" + std::string(kFp) + "&token=" +
           std::string(kToken) + std::string(rest);
}

// ---------------------------------------------------------------- New and String

TEST(InviteNew, RoundTripsThroughItsLinkText) {
    auto made = New(kHost);
    ASSERT_TRUE(made.ok()) << made.error().text();
    const Invite& inv = made->invite;
    EXPECT_EQ(inv.address, kHost);
    EXPECT_EQ(inv.token.size(), 43u);

    std::string text = inv.String();
    EXPECT_EQ(text, "corvantis://10.77.0.2:41234?fp=" + hexEncode(inv.fingerprint) + "&token=" + inv.token);
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(*parsed, inv);
}

TEST(InviteNew, FingerprintIsDigestOfTheCertificate) {
    auto made = New(kHost);
    ASSERT_TRUE(made.ok());
    std::array<std::uint8_t, 32> digest{};
    SHA256(made->identity.certificateDer.data(), made->identity.certificateDer.size(), digest.data());
    EXPECT_EQ(digest, made->invite.fingerprint);
}

TEST(InviteNew, TwoInvitesShareNothing) {
    auto a = New(kHost);
    auto b = New(kHost);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->invite.token, b->invite.token);
    EXPECT_NE(a->invite.fingerprint, b->invite.fingerprint);
    EXPECT_NE(a->identity.privateKeyDer, b->identity.privateKeyDer);
    EXPECT_NE(a->identity.certificateDer, b->identity.certificateDer);
}

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};

class CertificateFields : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = std::time(nullptr);
        auto made = New(kHost);
        ASSERT_TRUE(made.ok()) << made.error().text();
        made_ = std::move(*made);
        after_ = std::time(nullptr);
        const unsigned char* p = made_.identity.certificateDer.data();
        cert_.reset(d2i_X509(nullptr, &p, static_cast<long>(made_.identity.certificateDer.size())));
        ASSERT_NE(cert_, nullptr);
        ASSERT_EQ(p, made_.identity.certificateDer.data() + made_.identity.certificateDer.size());
    }

    // Seconds from `t` to the ASN.1 time, through OpenSSL's own comparison.
    static long secondsUntil(std::time_t t, const ASN1_TIME* at) {
        int days = 0, secs = 0;
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_set(nullptr, t), ASN1_TIME_free);
        EXPECT_EQ(ASN1_TIME_diff(&days, &secs, from.get(), at), 1);
        return static_cast<long>(days) * 86400 + secs;
    }

    NewInvite made_;
    std::unique_ptr<X509, X509Free> cert_;
    std::time_t before_ = 0, after_ = 0;
};

TEST_F(CertificateFields, SelfSignedP256WithEmptyNames) {
    EXPECT_EQ(X509_get_version(cert_.get()), X509_VERSION_3);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert_.get())), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert_.get())), 0);

    EVP_PKEY* pub = X509_get0_pubkey(cert_.get());
    ASSERT_NE(pub, nullptr);
    char group[64] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert_.get(), pub), 1);
    EXPECT_EQ(X509_get_signature_nid(cert_.get()), NID_ecdsa_with_SHA256);

    // The private key is PKCS#8 and belongs to the certificate.
    const unsigned char* p = made_.identity.privateKeyDer.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(made_.identity.privateKeyDer.size()));
    ASSERT_NE(info, nullptr);
    EVP_PKEY* priv = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
    EVP_PKEY_free(priv);
}

TEST_F(CertificateFields, ExactlyTheThreeExtensions) {
    ASSERT_EQ(X509_get_ext_count(cert_.get()), 3);
    EXPECT_LT(X509_get_ext_by_NID(cert_.get(), NID_basic_constraints, -1), 0);

    int crit = -1;
    auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert_.get(), NID_key_usage, &crit, nullptr));
    ASSERT_NE(ku, nullptr);
    EXPECT_EQ(crit, 1);
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(ku, 0), 1);  // digitalSignature
    for (int bit = 1; bit < 9; ++bit) EXPECT_EQ(ASN1_BIT_STRING_get_bit(ku, bit), 0) << bit;
    ASN1_BIT_STRING_free(ku);

    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, &crit, nullptr));
    ASSERT_NE(eku, nullptr);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku);

    auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, &crit, nullptr));
    ASSERT_NE(san, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(san, 0);
    ASSERT_EQ(name->type, GEN_IPADD);
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    ASSERT_EQ(ASN1_STRING_length(ip), 4);
    EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(ip), kHost.address.data(), 4), 0);
    GENERAL_NAMES_free(san);
}

TEST_F(CertificateFields, ValidityFromAnHourAgoToNextYear) {
    long fromStart = secondsUntil(before_, X509_get0_notBefore(cert_.get()));
    EXPECT_LE(fromStart, -3600 + (after_ - before_));
    EXPECT_GE(fromStart, -3600);

    // One calendar year later at the same time of day: 365 or 366 days.
    long span = secondsUntil(before_, X509_get0_notAfter(cert_.get()));
    long slack = static_cast<long>(after_ - before_);
    bool year365 = span >= 365L * 86400 && span <= 365L * 86400 + slack;
    bool year366 = span >= 366L * 86400 && span <= 366L * 86400 + slack;
    EXPECT_TRUE(year365 || year366) << span;

    // Taking the calendar year back off lands on the moment of creation.
    std::tm end{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert_.get()), &end), 1);
    end.tm_year -= 1;
    std::time_t notAfterMinusYear = timegm(&end);
    EXPECT_LE(notAfterMinusYear - before_, slack);
    EXPECT_GE(notAfterMinusYear, before_);
}

TEST_F(CertificateFields, SerialIsPositiveAndAtMostTwoTo128) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_FALSE(BN_is_zero(bn));
    EXPECT_LE(BN_num_bits(bn), 129);
    if (BN_num_bits(bn) == 129) {  // only 2^128 itself has 129 bits
        BIGNUM* top = BN_new();
        BN_set_bit(top, 128);
        EXPECT_EQ(BN_cmp(bn, top), 0);
        BN_free(top);
    }
    BN_free(bn);
}

// ---------------------------------------------------------------- Parse

enum class Want { Ok, Link, Address };

struct ParseCase {
    const char* name;
    std::string text;
    Want want;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, DecidesTheRightText) {
    const ParseCase& c = GetParam();
    auto r = Parse(c.text);
    switch (c.want) {
        case Want::Ok:
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r->token, kToken);
            EXPECT_EQ(hexEncode(r->fingerprint), kFp);
            break;
        case Want::Link:
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), kInvalidLinkText);
            break;
        case Want::Address:
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), kInvalidAddressText);
            break;
    }
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

const std::string kFpQ = "fp=" + std::string(kFp);
const std::string kTokQ = "token=" + std::string(kToken);

INSTANTIATE_TEST_SUITE_P(
    Links, ParseTable,
    ::testing::Values(
        ParseCase{"plain", link("10.77.0.2:41234"), Want::Ok},
        ParseCase{"white_space_and_token_first",
                  " \t\n corvantis://10.77.0.2:41234?" + kTokQ + "&" + kFpQ + " \r\n", Want::Ok},
        ParseCase{"full_width_space_around", "\u3000" + link("10.77.0.2:41234") + "\u3000", Want::Ok},
        ParseCase{"capital_scheme", "CORVANTIS://10.77.0.2:41234?" + kFpQ + "&" + kTokQ, Want::Ok},
        ParseCase{"upper_case_fp", "corvantis://10.77.0.2:41234?fp=" + upper(kFp) + "&" + kTokQ, Want::Ok},
        ParseCase{"escaped_token_character",
                  "corvantis://10.77.0.2:41234?" + kFpQ + "&token=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh%38",
                  Want::Ok},
        ParseCase{"loopback", link("127.0.0.1:1"), Want::Ok},
        ParseCase{"link_local", link("169.254.10.1:65535"), Want::Ok},
        ParseCase{"private_172", link("172.31.255.255:8443"), Want::Ok},
        ParseCase{"private_192", link("192.168.1.20:8443"), Want::Ok},

        ParseCase{"empty", "", Want::Link},
        ParseCase{"not_a_url", "配对链接", Want::Link},
        ParseCase{"other_scheme", "https://10.77.0.2:41234?" + kFpQ + "&" + kTokQ, Want::Link},
        ParseCase{"no_authority", "corvantis:10.77.0.2:41234?" + kFpQ + "&" + kTokQ, Want::Link},
        ParseCase{"path_slash", "corvantis://10.77.0.2:41234/?" + kFpQ + "&" + kTokQ, Want::Link},
        ParseCase{"path_word", "corvantis://10.77.0.2:41234/pair?" + kFpQ + "&" + kTokQ, Want::Link},
        ParseCase{"fragment", link("10.77.0.2:41234", "#x"), Want::Link},
        ParseCase{"empty_fragment", link("10.77.0.2:41234", "#"), Want::Ok},
        ParseCase{"user_info", link("user@10.77.0.2:41234"), Want::Link},
        ParseCase{"control_character", link("10.77.0.2:41234", "\x01"), Want::Link},
        ParseCase{"third_key", link("10.77.0.2:41234", "&x=1"), Want::Link},
        ParseCase{"fp_twice", link("10.77.0.2:41234", "&" + kFpQ), Want::Link},
        ParseCase{"token_missing", "corvantis://10.77.0.2:41234?" + kFpQ, Want::Link},
        ParseCase{"fp_missing", "corvantis://10.77.0.2:41234?" + kTokQ + "&x=1", Want::Link},
        ParseCase{"no_query", "corvantis://10.77.0.2:41234", Want::Link},
        ParseCase{"semicolon_separator", "corvantis://10.77.0.2:41234?" + kFpQ + ";" + kTokQ, Want::Link},
        ParseCase{"bad_escape", link("10.77.0.2:41234", "%zz"), Want::Link},
        ParseCase{"fp_short", "corvantis://10.77.0.2:41234?fp=" + std::string(kFp.substr(2)) + "&" + kTokQ,
                  Want::Link},
        ParseCase{"fp_not_hex", "corvantis://10.77.0.2:41234?fp=" + std::string(63, '0') + "g&" + kTokQ,
                  Want::Link},
        ParseCase{"token_44_with_pad", "corvantis://10.77.0.2:41234?" + kFpQ + "&" + kTokQ + "=", Want::Link},
        ParseCase{"token_leftover_bits",
                  "corvantis://10.77.0.2:41234?" + kFpQ + "&token=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9",
                  Want::Link},
        ParseCase{"token_standard_alphabet",
                  "corvantis://10.77.0.2:41234?" + kFpQ + "&token=+AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                  Want::Link},
        ParseCase{"token_short", "corvantis://10.77.0.2:41234?" + kFpQ + "&token=AAEC", Want::Link},
        ParseCase{"port_not_digits", link("10.77.0.2:http"), Want::Link},

        ParseCase{"public_address", link("8.8.8.8:41234"), Want::Address},
        ParseCase{"port_zero", link("10.77.0.2:0"), Want::Address},
        ParseCase{"port_too_large", link("10.77.0.2:65536"), Want::Address},
        ParseCase{"port_missing", link("10.77.0.2"), Want::Address},
        ParseCase{"port_empty", link("10.77.0.2:"), Want::Address},
        ParseCase{"bracketed_ipv6", link("[fe80::1]:41234"), Want::Address},
        ParseCase{"mapped_ipv6", link("[::ffff:10.77.0.2]:41234"), Want::Address},
        ParseCase{"host_name", link("localhost:41234"), Want::Address},
        ParseCase{"leading_zero_octet", link("10.077.0.2:41234"), Want::Address},
        ParseCase{"short_address", link("10.77.2:41234"), Want::Address},
        ParseCase{"octet_too_large", link("10.77.0.256:41234"), Want::Address},
        ParseCase{"public_172_32", link("172.32.0.1:41234"), Want::Address},
        // The address decides before the query does.
        ParseCase{"public_address_and_bad_query", "corvantis://8.8.8.8:41234?x=1", Want::Address}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(InviteParse, KeepsTheTokenAsReceivedAndTheAddress) {
    auto r = Parse("corvantis://10.77.0.2:00443?" + kFpQ + "&" + kTokQ);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->address, (net::Endpoint{{10, 77, 0, 2}, 443}));
    EXPECT_EQ(r->String(), link("10.77.0.2:443"));

    auto upperFp = Parse("corvantis://10.77.0.2:41234?fp=" + upper(kFp) + "&" + kTokQ);
    ASSERT_TRUE(upperFp.ok());
    EXPECT_EQ(upperFp->String(), link("10.77.0.2:41234"));  // always written in lower case
}

TEST(PinMismatch, IsOneDistinguishedErrorFoundThroughWrapping) {
    Error wrapped = wrap("tls handshake: %w", errPinMismatch());
    EXPECT_TRUE(wrapped.is(errPinMismatch()));
    EXPECT_EQ(errPinMismatch().text(), kPinMismatchText);
    EXPECT_FALSE(Error(std::string(kPinMismatchText)).is(errPinMismatch()));
}

}  // namespace
}  // namespace corvantis::pairing
