#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "support/files.hpp"
#include "update/dist_server.hpp"
#include "update/distribution_test.hpp"
#include "update/update.hpp"

namespace corvantis::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- pure rules ----

TEST(UpdateVersion, ParsesOnlyCanonicalStableVersions) {
    struct Case {
        std::string_view text;
        std::optional<Version> want;
        std::string_view error;
    };
    const Case cases[] = {
        {"0.6.0", Version{0, 6, 0}, ""},
        {"v0.6.1", Version{0, 6, 1}, ""},
        {"4294967295.0.10", Version{4294967295U, 0, 10}, ""},
        {"1.2", std::nullopt, "update versions must use X.Y.Z"},
        {"1.2.3.4", std::nullopt, "update versions must use X.Y.Z"},
        {"", std::nullopt, "update versions must use X.Y.Z"},
        {"1.2.3-beta", std::nullopt, "invalid stable update version"},
        {"1.02.3", std::nullopt, "invalid stable update version"},
        {"1..3", std::nullopt, "invalid stable update version"},
        {"+1.2.3", std::nullopt, "invalid stable update version"},
        {"4294967296.0.0", std::nullopt, "invalid stable update version"},
        {"V1.2.3", std::nullopt, "invalid stable update version"},
    };
    for (const auto& c : cases) {
        auto v = parseVersion(c.text);
        if (c.want) {
            ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
            EXPECT_EQ(*v, *c.want) << c.text;
        } else {
            ASSERT_FALSE(v.ok()) << c.text;
            EXPECT_EQ(v.error().text(), c.error) << c.text;
        }
    }
    EXPECT_GT(*parseVersion("0.10.0"), *parseVersion("0.9.9"));
    EXPECT_GT(*parseVersion("v0.6.1"), *parseVersion("0.6.0"));
    EXPECT_EQ(parseVersion("1.0.0")->text(), "1.0.0");
}

TEST(UpdateLocation, AcceptsOnlyUnambiguousHttpsUrls) {
    const std::string_view good[] = {
        "https://example.org/tavimor/updates/linux-amd64.json",
        "HTTPS://Example.ORG/a/b.run",
        "https://127.0.0.1:8443/a",
        "https://dl.example.org/a/Tavimor_0.7.0+build~1.run",
    };
    for (auto text : good) EXPECT_TRUE(parseHTTPS(text).ok()) << text;
    const std::string_view bad[] = {
        "http://example.org/a",         "https:example.org/a",          "https:///a",
        "https://user@example.org/a",   "https://example.org/a?",       "https://example.org/a?x=1",
        "https://example.org/a#",       "https://example.org/a#top",    "https://example.org",
        "https://example.org/",         "https://example.org/a/",       "https://example.org//a",
        "https://example.org/a/./b",    "https://example.org/a/../b",   "https://example.org/a\\b",
        "https://example.org/a%2fb",    "https://example.org/a b",      "https://example.org/é",
        "https://example.org:/a",       "https://example.org:0/a",      "https://example.org:99999/a",
        "https://[::1]/a",              "https://exa_mple.org/a",       "ftp://example.org/a",
    };
    for (auto text : bad) {
        auto u = parseHTTPS(text);
        ASSERT_FALSE(u.ok()) << text;
        EXPECT_EQ(u.error().text(), "update location must be an unambiguous HTTPS URL") << text;
    }
}

TEST(UpdateClient, BuildingRefusesBadSettings) {
    Signer signer;
    const std::string url = "https://example.org/tavimor/updates/linux-amd64.json";
    struct Case {
        Settings settings;
        std::string_view error;
    };
    const Case cases[] = {
        {{"0.6", url, signer.publicKey()}, "invalid updater build version: update versions must use X.Y.Z"},
        {{"0.6.0", "https://example.org/tavimor/linux-amd64.json", signer.publicKey()},
         "invalid HTTPS update manifest location"},
        {{"0.6.0", "https://example.org/linux-amd64.json", signer.publicKey()},
         "invalid HTTPS update manifest location"},
        {{"0.6.0", "https://example.org/updates/x.json?y", signer.publicKey()},
         "invalid HTTPS update manifest location"},
        {{"0.6.0", url, ""}, "missing or invalid Ed25519 update verification key"},
        {{"0.6.0", url, signer.publicKey().substr(0, 43)}, "missing or invalid Ed25519 update verification key"},
        {{"0.6.0", url, base64Encode(Bytes(31, 1), Base64::Standard, true)},
         "missing or invalid Ed25519 update verification key"},
    };
    for (const auto& c : cases) {
        auto client = Client::make(c.settings);
        ASSERT_FALSE(client.ok()) << c.settings.version << " " << c.settings.manifestURL;
        EXPECT_EQ(client.error().text(), c.error);
    }
    auto client = Client::make({"0.6.0", url, signer.publicKey()});
    ASSERT_TRUE(client.ok()) << client.error().text();
    EXPECT_EQ(client->downloadsPrefix(), "/tavimor/downloads/");
    auto top = Client::make({"0.6.0", "https://example.org/updates/linux-amd64.json", signer.publicKey()});
    ASSERT_TRUE(top.ok());
    EXPECT_EQ(top->downloadsPrefix(), "/downloads/");
}

TEST(UpdateClient, BuiltInSettingsWithoutAPublisherKeyRefuseEveryUpdate) {
    auto settings = builtinSettings("0.6.0");
    EXPECT_TRUE(parseHTTPS(settings.manifestURL).ok());
    EXPECT_TRUE(settings.manifestURL.ends_with("/updates/linux-amd64.json"));
    if (settings.publicKey.empty()) {
        auto client = Client::make(settings);
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error().text(), "missing or invalid Ed25519 update verification key");
    }
}

TEST(UpdateInstallerName, KeepsOnlyPlainRunFileNames) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Tavimor-0.7.0.run", "Tavimor-0.7.0.run"},
        {"  Tavimor.RUN ", "Tavimor.RUN"},
        {"", "Tavimor-setup.run"},
        {".run", "Tavimor-setup.run"},
        {"..", "Tavimor-setup.run"},
        {"a:b.run", "Tavimor-setup.run"},
        {"a\"b.run", "Tavimor-setup.run"},
        {"a*.run", "Tavimor-setup.run"},
        {"a|b.run", "Tavimor-setup.run"},
        {"setup.exe", "Tavimor-setup.run"},
        {"setup.run.txt", "Tavimor-setup.run"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(safeInstallerName(in), want) << in;
}

// A minimal ELF header with `phdrs` program headers of the given types.
Bytes elfImage(std::uint8_t cls, std::uint16_t type, std::uint16_t machine, std::vector<std::uint32_t> phdrs) {
    Bytes img(64 + 56 * phdrs.size(), 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', cls, 1, 1};
    std::copy(std::begin(ident), std::end(ident), img.begin());
    auto put16 = [&](std::size_t at, std::uint16_t v) { img[at] = v & 0xFF, img[at + 1] = v >> 8; };
    put16(16, type);
    put16(18, machine);
    img[32] = 64;  // e_phoff
    put16(54, 56);  // e_phentsize
    put16(56, static_cast<std::uint16_t>(phdrs.size()));
    for (std::size_t i = 0; i < phdrs.size(); ++i) {
        for (int b = 0; b < 4; ++b) img[64 + 56 * i + b] = (phdrs[i] >> (8 * b)) & 0xFF;
    }
    return img;
}

TEST(UpdateExecutable, AcceptsOnlyX8664ProgramsNotLibraries) {
    constexpr std::uint32_t kLoad = 1, kInterp = 3;
    const std::string invalid = "签名更新不是有效的 Linux 安装程序：";
    const std::string wrongKind = "签名更新不适用于此 Linux 架构";
    struct Case {
        std::string name;
        Bytes image;
        std::string want;  // empty: accepted; else the text starts with it
    };
    Bytes notElf(100, 'M');
    Bytes shortElf = elfImage(2, 2, 62, {});
    shortElf.resize(30);
    const Case cases[] = {
        {"static executable", elfImage(2, 2, 62, {kLoad}), ""},
        {"position-independent executable", elfImage(2, 3, 62, {kLoad, kInterp}), ""},
        {"shared library", elfImage(2, 3, 62, {kLoad}), wrongKind},
        {"arm64 executable", elfImage(2, 2, 183, {kLoad}), wrongKind},
        {"32-bit executable", elfImage(1, 2, 3, {kLoad}), wrongKind},
        {"relocatable object", elfImage(2, 1, 62, {}), wrongKind},
        {"not an ELF file", notElf, invalid},
        {"cut-off header", shortElf, invalid},
        {"empty", Bytes{}, invalid},
    };
    for (const auto& c : cases) {
        auto s = checkExecutable(c.image);
        if (c.want.empty()) {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().text();
        } else {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_TRUE(s.error().text().starts_with(c.want)) << c.name << ": " << s.error().text();
        }
    }
    // Real files of this system: the shell is a program, the crypto library is not.
    auto sh = readAll("/bin/dash");
    EXPECT_TRUE(checkExecutable(asBytes(sh)).ok());
    auto lib = readAll("/usr/lib/x86_64-linux-gnu/libcrypto.so.3");
    ASSERT_FALSE(lib.empty());
    auto s = checkExecutable(asBytes(std::string_view(lib).substr(0, 64 * 1024)));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), wrongKind);
}

// ---- envelopes ----

class UpdateEnvelope : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = Client::make({"0.6.0", "https://dl.example.org/tavimor/updates/linux-amd64.json", signer.publicKey()});
        ASSERT_TRUE(c.ok()) << c.error().text();
        client.emplace(std::move(*c));
    }
    std::string manifest(std::string_view version = "0.7.0",
                         std::string_view url = "https://dl.example.org/tavimor/downloads/Tavimor-0.7.0.run",
                         std::int64_t size = 1000, std::string_view extra = "") const {
        return manifestText(version, url, std::string(64, 'a'), size, extra);
    }
    Signer signer;
    std::optional<Client> client;
};

TEST_F(UpdateEnvelope, AcceptsASignedManifestAndKeepsTheBody) {
    auto m = manifest("v0.7.0", "https://DL.example.org/tavimor/downloads/Tavimor-0.7.0.run", 1000,
                      R"(,"notes":"  修复若干问题 \n")");
    // White space outside the signed object does not matter.
    std::string body = " \n" + signer.envelope(m) + "\n\t ";
    auto r = client->verify(body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Version(), "0.7.0");
    EXPECT_EQ(r->Size(), 1000);
    EXPECT_EQ(r->Notes(), "修复若干问题");
    EXPECT_EQ(r->AssetName(), "Tavimor-0.7.0.run");
    EXPECT_EQ(r->body(), body);
    EXPECT_EQ(hexEncode(r->sha256()), std::string(64, 'a'));
    // Member order inside the envelope is free.
    auto reordered = R"({"signature":")" + signer.sign(m) + R"(", "manifest" : )" + m + "}";
    EXPECT_TRUE(client->verify(reordered).ok());
}

TEST_F(UpdateEnvelope, RefusesWhatTheSignatureDoesNotCover) {
    auto m = manifest();
    auto good = signer.envelope(m);
    Signer other;
    std::string spaced = m;
    spaced.insert(1, " ");  // one byte of white space inside the signed object
    auto sig = signer.sign(m);
    auto unpadded = sig.substr(0, sig.find('='));
    std::string quoted = "\"";  // the manifest's text as a JSON string
    for (char c : m) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    quoted += "\"";
    const std::pair<std::string, std::string> cases[] = {
        {"other key", other.envelope(m)},
        {"white space inside", R"({"manifest":)" + spaced + R"(,"signature":")" + sig + "\"}"},
        {"changed byte", R"({"manifest":)" + manifest("0.7.1") + R"(,"signature":")" + sig + "\"}"},
        {"no signature", R"({"manifest":)" + m + "}"},
        {"unpadded signature", R"({"manifest":)" + m + R"(,"signature":")" + unpadded + "\"}"},
        {"wrapped signature", R"({"manifest":)" + m + R"(,"signature":")" + sig.substr(0, 40) + "\\n" +
                                  sig.substr(40) + "\"}"},
        {"manifest as text", R"({"manifest":)" + quoted + R"(,"signature":")" + sig + "\"}"},
    };
    for (const auto& [name, body] : cases) {
        auto r = client->verify(body);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().text(), "invalid update manifest signature") << name;
    }
}

TEST_F(UpdateEnvelope, RefusesLooseEnvelopesAndManifests) {
    auto m = manifest();
    auto sig = signer.sign(m);
    std::string envelope = signer.envelope(m);
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // the text starts with it
    };
    const Case cases[] = {
        {"extra envelope member", R"({"manifest":)" + m + R"(,"signature":")" + sig + R"(","x":1})",
         "decode update envelope: json: unknown member"},
        {"second value", envelope + envelope, "decode update envelope: unexpected data after update manifest"},
        {"trailing garbage", envelope + " x", "decode update envelope: unexpected data after update manifest"},
        {"two manifests",
         R"({"manifest":)" + manifest("9.9.9") + R"(,"manifest":)" + m + R"(,"signature":")" + sig + "\"}",
         "decode update envelope: json: duplicate member"},
        {"not JSON", "{\"manifest\":", "decode update envelope: json:"},
        {"too big", envelope + std::string(kManifestLimit, ' '), "update manifest exceeded the size limit"},
        {"extra manifest member", signer.envelope(manifest("0.7.0", "https://dl.example.org/tavimor/downloads/a.run",
                                                           10, R"(,"channel":"beta")")),
         "decode signed update manifest: json: unknown member"},
        {"fractional size", signer.envelope(R"({"version":"0.7.0","url":"https://dl.example.org/tavimor/downloads/a.run","sha256":")" +
                                            std::string(64, 'a') + R"(","size":10.5})"),
         "decode signed update manifest: json: size is not a whole number"},
        {"beta version", signer.envelope(manifest("0.7.0-beta")), "invalid stable update version"},
        {"two-part version", signer.envelope(manifest("0.7")), "update versions must use X.Y.Z"},
    };
    for (const auto& c : cases) {
        auto r = client->verify(c.body);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    }
}

TEST_F(UpdateEnvelope, RefusesInstallersOutsideTheDownloadLocation) {
    const std::string_view urls[] = {
        "https://other.example.org/tavimor/downloads/a.run",
        "https://dl.example.org:8443/tavimor/downloads/a.run",
        "https://dl.example.org/tavimor/updates/a.run",
        "https://dl.example.org/tavimor/downloadsx/a.run",
        "https://dl.example.org/tavimor/downloads/a.run?x=1",
        "https://dl.example.org/tavimor/downloads/a.RUN",
        "https://dl.example.org/tavimor/downloads/a.exe",
        "https://dl.example.org/tavimor/downloads/../downloads/a.run",
        "http://dl.example.org/tavimor/downloads/a.run",
    };
    for (auto url : urls) {
        auto r = client->verify(signer.envelope(manifest("0.7.0", url)));
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().text(), "signed update executable is outside the configured download location") << url;
    }
    const std::pair<std::int64_t, std::string_view> sizes[] = {
        {0, "invalid update executable size"},
        {-1, "invalid update executable size"},
        {kInstallerLimit + 1, "invalid update executable size"},
    };
    for (auto [size, error] : sizes) {
        auto r = client->verify(signer.envelope(manifest("0.7.0", "https://dl.example.org/tavimor/downloads/a.run", size)));
        ASSERT_FALSE(r.ok()) << size;
        EXPECT_EQ(r.error().text(), error) << size;
    }
    EXPECT_TRUE(client->verify(signer.envelope(manifest("0.7.0", "https://dl.example.org/tavimor/downloads/a.run",
                                                        kInstallerLimit)))
                    .ok());
    const std::string digests[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(62, 'a') + "-1"};
    for (const auto& d : digests) {
        auto text = manifestText("0.7.0", "https://dl.example.org/tavimor/downloads/a.run", d, 10);
        auto r = client->verify(signer.envelope(text));
        ASSERT_FALSE(r.ok()) << d;
        EXPECT_EQ(r.error().text(), "invalid signed update executable SHA-256") << d;
    }
    auto upper = manifestText("0.7.0", "https://dl.example.org/tavimor/downloads/a.run", std::string(64, 'F'), 10);
    EXPECT_TRUE(client->verify(signer.envelope(upper)).ok());
}

// ---- against a real HTTPS distribution host ----

class UpdateHost : public DistributionTest {
protected:
    [[nodiscard]] std::vector<fs::path> stages() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path());
        return out;
    }

    // Check, then stage; the first error of the two.
    Result<Stage> checkAndStage() {
        auto release = client->Check(Context::background());
        if (!release) return release.error();
        if (!*release) return Error("no newer release");
        return client->stageIn(root(), Context::background(), *release, nullptr);
    }
};

TEST_F(UpdateHost, ANewerSignedReleaseIsFoundDownloadedVerifiedStagedAndStarted) {
    auto path = publish("0.7.0", installer);
    std::vector<std::tuple<DownloadPhase, std::int64_t, std::int64_t>> progress;
    auto release = client->Check(Context::background());
    ASSERT_TRUE(release.ok()) << release.error().text();
    ASSERT_TRUE(release->has_value());
    EXPECT_EQ((*release)->Version(), "0.7.0");

    auto stage = client->stageIn(root(), Context::background(), *release,
                                 [&](DownloadPhase phase, std::int64_t got, std::int64_t total) {
                                     progress.emplace_back(phase, got, total);
                                 });
    ASSERT_TRUE(stage.ok()) << stage.error().text();
    const auto size = static_cast<std::int64_t>(installer.size());

    // Progress: starts at 0, never goes back, ends with the verification of the whole size.
    ASSERT_GE(progress.size(), 3U);
    EXPECT_EQ(progress.front(), std::make_tuple(DownloadPhase::Downloading, std::int64_t{0}, size));
    EXPECT_EQ(progress.back(), std::make_tuple(DownloadPhase::Verifying, size, size));
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(std::get<1>(progress[i]), std::get<1>(progress[i - 1]));
        EXPECT_EQ(std::get<2>(progress[i]), size);
    }

    // The stage: a private folder with exactly the installer and the envelope, byte for byte.
    EXPECT_TRUE(stage->dir().filename().string().starts_with(".tavimor-update-"));
    EXPECT_EQ(stage->installerName(), "Tavimor-0.7.0.run");
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(stage->dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stage->dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Tavimor-0.7.0.run", "manifest.json"}));
    EXPECT_EQ(readAll(stage->installerPath()), installer);
    EXPECT_EQ(readAll(stage->dir() / "manifest.json"), (*release)->body());
    ASSERT_EQ(::stat((stage->dir() / "manifest.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(server->hits(path), 1);

    // Started in its folder with the arguments; the staged "installer" is a shell that says where it
    // ran and which signals its program inherited. The process ignores SIGPIPE here (the shell
    // clears blocked signals itself, so only what it ignores tells): that must not reach the installer.
    auto marker = cache / "started.txt";
    const std::string tmp = marker.string() + ".tmp";
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    auto startedStatus = stage->startWithArgs(
        {"-c", "pwd > '" + tmp + "' && grep -E '^SigIgn' /proc/self/status >> '" + tmp + "' && mv '" + tmp +
                   "' '" + marker.string() + "'"});
    ::signal(SIGPIPE, oldPipe);
    ASSERT_TRUE(startedStatus.ok()) << startedStatus.error().text();
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    std::istringstream report(readAll(marker));
    std::string line, ignored;
    std::getline(report, line);
    EXPECT_EQ(line, stage->dir().string());
    while (std::getline(report, line)) {
        if (line.starts_with("SigIgn:")) ignored = line.substr(7);
    }
    ASSERT_FALSE(ignored.empty());
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U) << "an ignored SIGPIPE reached it";

    ASSERT_TRUE(stage->Close().ok());
    EXPECT_FALSE(fs::exists(stage->dir()));
    EXPECT_TRUE(stage->Close().ok()) << "closing twice is no error";
}

TEST_F(UpdateHost, TheSameOrAnOlderReleaseIsNotOffered) {
    publish("0.6.0", installer);
    auto same = client->Check(Context::background());
    ASSERT_TRUE(same.ok()) << same.error().text();
    EXPECT_FALSE(same->has_value());
    auto newer = makeClient("0.8.0").Check(Context::background());
    ASSERT_TRUE(newer.ok());
    EXPECT_FALSE(newer->has_value());

    // Staging it anyway (an old release object) is refused before any download.
    auto r = client->verify(signer.envelope(manifestText("0.6.0", server->origin() + "/tavimor/downloads/a.run",
                                                        sha256Hex(installer), 10)));
    ASSERT_TRUE(r.ok());
    auto stage = client->stageIn(root(), Context::background(), *r, nullptr);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error().text(), "update executable is not a newer version");
    EXPECT_TRUE(stages().empty());
    auto none = client->stageIn(root(), Context::background(), std::nullopt, nullptr);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "没有可下载的签名更新");
}

TEST_F(UpdateHost, BadReleasesFailWithTheirTextAndLeaveNoStage) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;  // the text starts with it
    };
    const std::string manifestPath(kManifestPath);
    const std::vector<Case> cases = {
        {"forged signature",
         [&] {
             publish("0.7.0", installer);
             Signer forger;
             auto m = manifestText("0.7.0", server->origin() + "/tavimor/downloads/Tavimor-0.7.0.run",
                                   sha256Hex(installer), static_cast<std::int64_t>(installer.size()));
             server->put(manifestPath, {200, {}, forger.envelope(m)});
         },
         "invalid update manifest signature"},
        {"wrong digest", [&] { publish("0.7.0", installer, sha256Hex("something else")); },
         "update executable SHA-256 does not match the signed manifest"},
        {"manifest redirect",
         [&] {
             publish("0.7.0", installer);
             server->put(manifestPath, {302, {{"Location", server->origin() + "/tavimor/updates/other.json"}}, ""});
         },
         "request update server: update redirects are not allowed"},
        {"installer redirect",
         [&] {
             auto path = publish("0.7.0", installer);
             server->put(path, {307, {{"Location", "/tavimor/downloads/elsewhere.run"}}, ""});
         },
         "request update server: update redirects are not allowed"},
        {"oversize manifest",
         [&] {
             publish("0.7.0", installer);
             server->put(manifestPath, {200, {}, std::string(kManifestLimit + 5000, ' ')});
         },
         "update manifest exceeded the size limit"},
        {"manifest not found",
         [&] { server->put(manifestPath, {404, {}, "gone"}); }, "update server returned HTTP 404"},
        {"installer stalls",
         [&] {
             auto path = publish("0.7.0", installer);
             server->put(path, {200, {}, installer, true, 1000, true});
         },
         "no data received from the update server"},
        {"installer cut short",
         [&] {
             auto path = publish("0.7.0", installer);
             server->put(path, {200, {}, installer, true, installer.size() / 2, false});
         },
         "read update executable: "},
        {"installer shorter than signed",
         [&] {
             auto path = publish("0.7.0", installer, {}, static_cast<std::int64_t>(installer.size()) + 10);
             server->put(path, {200, {}, installer, false});
         },
         "update executable length does not match the signed manifest"},
        {"installer longer than signed",
         [&] {
             publish("0.7.0", installer, {}, static_cast<std::int64_t>(installer.size()) - 10);
         },
         "update executable length does not match the signed manifest"},
        {"installer is a library",
         [&] { publish("0.7.0", readAll("/usr/lib/x86_64-linux-gnu/libcrypto.so.3")); },
         "签名更新不适用于此 Linux 架构"},
        {"installer is not a program", [&] { publish("0.7.0", std::string(5000, 'x')); },
         "签名更新不是有效的 Linux 安装程序："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto stage = checkAndStage();
        ASSERT_FALSE(stage.ok());
        EXPECT_TRUE(stage.error().text().starts_with(c.error)) << stage.error().text();
        EXPECT_TRUE(stages().empty()) << "a stage was left behind";
    }
}

TEST_F(UpdateHost, AServerCertificateNotTrustedOrForAnotherNameIsRefused) {
    publish("0.7.0", installer);
    Transport system;  // the system's trust store does not know the test certificate
    auto untrusted = Client::make({"0.6.0", server->origin() + std::string(kManifestPath), signer.publicKey()}, system);
    ASSERT_TRUE(untrusted.ok());
    auto r = untrusted->Check(Context::background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("request update server: tls handshake: certificate refused"))
        << r.error().text();

    // The certificate names localhost and 127.0.0.1, not 127.0.0.2 (which reaches the same server).
    auto other = Client::make({"0.6.0", "https://127.0.0.2:" + std::to_string(server->port()) + std::string(kManifestPath),
                               signer.publicKey()},
                              transport);
    ASSERT_TRUE(other.ok());
    r = other->Check(Context::background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("request update server: ")) << r.error().text();
    EXPECT_EQ(server->hits(std::string(kManifestPath)), 0);
}

TEST_F(UpdateHost, CancellingTheCallerEndsAStalledDownloadWithItsCause) {
    limits.idle = std::chrono::hours(1);
    client = makeClient();
    auto path = publish("0.7.0", installer);
    server->put(path, {200, {}, installer, true, 1000, true});
    auto release = client->Check(Context::background());
    ASSERT_TRUE(release.ok() && release->has_value());
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        // Cancel once the download has started.
        while (server->hits(path) == 0) std::this_thread::sleep_for(5ms);
        ctx->cancel();
    });
    auto stage = client->stageIn(root(), ctx, *release, nullptr);
    canceller.join();
    ASSERT_FALSE(stage.ok());
    EXPECT_TRUE(stage.error().is(errCanceled())) << stage.error().text();
    EXPECT_TRUE(stages().empty());
}

TEST_F(UpdateHost, AStageChangedAfterStagingIsNotStarted) {
    publish("0.7.0", installer);
    auto marker = cache / "ran";
    const std::vector<std::string> args = {"-c", "touch '" + marker.string() + "'"};
    struct Case {
        std::string name;
        std::function<void(const Stage&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"replaced bytes",
         [&](const Stage& s) {
             std::string copy = installer;
             copy[copy.size() / 2] ^= 1;
             ASSERT_TRUE(test::writeFile(s.installerPath(), copy));
         },
         "update executable SHA-256 does not match the signed manifest"},
        {"longer",
         [&](const Stage& s) { ASSERT_TRUE(test::writeFile(s.installerPath(), installer + "x")); },
         "update executable length does not match the signed manifest"},
        {"replaced by a link",
         [&](const Stage& s) {
             fs::remove(s.installerPath());
             fs::create_symlink("/bin/dash", s.installerPath());
         },
         "更新路径不是普通文件"},
        {"manifest removed", [&](const Stage& s) { fs::remove(s.dir() / "manifest.json"); }, "更新路径不是普通文件"},
        {"manifest re-signed by another key",
         [&](const Stage& s) {
             Signer other;
             auto body = readAll(s.dir() / "manifest.json");
             auto m = body.substr(12, body.find(",\"signature\"") - 12);
             ASSERT_TRUE(test::writeFile(s.dir() / "manifest.json", other.envelope(m)));
         },
         "invalid update manifest signature"},
        {"folder moved",
         [&](const Stage& s) {
             fs::rename(s.dir(), s.dir().string() + "-moved");
             fs::create_symlink(s.dir().string() + "-moved", s.dir());
         },
         "更新暂存目录不可访问"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stage = checkAndStage();
        ASSERT_TRUE(stage.ok()) << stage.error().text();
        c.change(*stage);
        auto s = stage->startWithArgs(args);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text(), c.error);
        cleanupStagesIn(root());
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker)) << "a changed stage was started";

}

TEST_F(UpdateHost, StartUpCleanupRemovesLeftoverStagesOnly) {
    publish("0.7.0", installer);
    auto a = checkAndStage();
    auto b = checkAndStage();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->dir(), b->dir());
    ASSERT_TRUE(test::writeFile(root() / "keep.txt", "x"));
    fs::create_directory(root() / "other");
    auto outside = cache / "outside";
    fs::create_directory(outside);
    ASSERT_TRUE(test::writeFile(outside / "f", "x"));
    fs::create_directory_symlink(outside, root() / ".tavimor-update-link");

    ::setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
    CleanupOldStages();
    ::unsetenv("XDG_CACHE_HOME");

    EXPECT_FALSE(fs::exists(a->dir()));
    EXPECT_FALSE(fs::exists(b->dir()));
    EXPECT_TRUE(fs::exists(root() / "keep.txt"));
    EXPECT_TRUE(fs::exists(root() / "other"));
    EXPECT_TRUE(fs::exists(outside / "f")) << "a link was followed";
    auto s = a->Reveal();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "未找到已下载的安装包，请重新下载");
}

}  // namespace
}  // namespace corvantis::update
