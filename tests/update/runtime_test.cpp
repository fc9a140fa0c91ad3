// The FFmpeg runtime fetched from a local HTTPS distribution host with a test key: a signed runtime
// manifest, zip archives made here with libzip, and what is left in the runtime folder after every
// outcome.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "update/distribution_test.hpp"
#include "update/runtime.hpp"

namespace corvantis::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DistReply;

constexpr std::string_view kInner = "ffmpeg-5.1/bin/ffmpeg";

struct Entry {
    std::string name;
    std::string bytes;
    std::optional<mode_t> unixMode;  // with the file type bits
};

// A zip archive of `entries`, as bytes. libzip names each entry once; `rename` then swaps name
// texts in the raw bytes (two entries that end up with one name).
std::string zipOf(const std::vector<Entry>& entries, std::optional<std::pair<std::string, std::string>> rename = {}) {
    test::TempDir dir("runtime-zip");
    const fs::path path = dir / "a.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    if (za == nullptr) return {};
    for (const auto& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
        zip_int64_t at = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(at, 0) << zip_strerror(za);
        if (e.unixMode) {
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(*e.unixMode) << 16);
        }
    }
    EXPECT_EQ(zip_close(za), 0);
    std::string bytes = readAll(path);
    if (rename) {
        for (auto at = bytes.find(rename->first); at != std::string::npos; at = bytes.find(rename->first, at)) {
            bytes.replace(at, rename->second.size(), rename->second);
        }
    }
    return bytes;
}

struct Step {
    std::string phase;
    std::int64_t received, total;
};

class RuntimeTest : public DistributionTest {
protected:
    static inline const std::string kRuntimeManifest = "/tavimor/runtime/linux-amd64.json";
    static inline const std::string kArchive = "/tavimor/runtime/ffmpeg-5.1-linux-amd64.zip";

    [[nodiscard]] fs::path root() const { return cache / "runtime"; }
    [[nodiscard]] fs::path installed() const { return root() / "ffmpeg-5.1" / "ffmpeg"; }

    // A signed runtime manifest for the executable `exe` with `sources` (url, size, digest).
    [[nodiscard]] std::string manifest(const std::string& exe,
                                       const std::vector<std::tuple<std::string, std::size_t, std::string>>& sources,
                                       const Signer& by) const {
        std::string list;
        for (const auto& [url, size, digest] : sources) {
            list += (list.empty() ? "" : ",") + std::string(R"({"url":")") + url + R"(","size":)" +
                    std::to_string(size) + R"(,"digest":")" + digest + "\"}";
        }
        std::string m = R"({"version":"5.1","path":")" + std::string(kInner) + R"(","size":)" +
                        std::to_string(exe.size()) + R"(,"digest":")" + sha256Hex(exe) + R"(","sources":[)" + list + "]}";
        return by.envelope(m);
    }

    // Publishes `archive` as the primary source of the executable `exe`.
    void publishRuntime(const std::string& archive, const std::string& exe) {
        server->put(kRuntimeManifest,
                    {200, {}, manifest(exe, {{server->origin() + kArchive, archive.size(), sha256Hex(archive)}}, signer)});
        server->put(kArchive, {200, {}, archive});
    }

    Result<fs::path> install(const Ctx& ctx = Context::background()) {
        Settings settings{"0.6.0", server->origin() + kManifestPath, signer.publicKey(), ""};
        RuntimeOptions options;
        options.root = root();
        options.limit = 60s;
        options.retryPause = 50ms;
        return InstallFFmpeg(
            ctx, settings, transport,
            [this](std::string_view phase, std::int64_t received, std::int64_t total) {
                std::lock_guard lk(mu);
                steps.push_back({std::string(phase), received, total});
            },
            options);
    }

    // Every regular file below the runtime folder, relative to it.
    [[nodiscard]] std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory()) out.push_back(fs::relative(it->path(), root()).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::mutex mu;
    std::vector<Step> steps;
};

TEST_F(RuntimeTest, InstallsFromTheDistributionHostWithProgressThenReusesTheCopyUntilItChanges) {
    const std::string exe = installer;
    const std::string archive = zipOf({{"ffmpeg-5.1/README.txt", "about", {}}, {std::string(kInner), exe, 0100755}});
    publishRuntime(archive, exe);

    auto path = install();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, installed());
    EXPECT_EQ(readAll(*path), exe);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U) << "owner-only and executable";
    EXPECT_EQ(files(), (std::vector<std::string>{"ffmpeg-5.1/ffmpeg", "ffmpeg.json"})) << "no temporary file is left";

    const auto total = static_cast<std::int64_t>(archive.size());
    ASSERT_GE(steps.size(), 3U);
    EXPECT_EQ(steps.front().phase, "downloading");
    EXPECT_EQ(steps.front().received, 0);
    EXPECT_EQ(steps.back().phase, "extracting");
    EXPECT_EQ(steps.back().received, total);
    std::int64_t last = 0;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        EXPECT_EQ(steps[i].phase, "downloading");
        EXPECT_EQ(steps[i].total, total);
        EXPECT_GE(steps[i].received, last);
        EXPECT_LE(steps[i].received, total);
        last = steps[i].received;
    }
    EXPECT_EQ(last, total);

    // In place and intact: no request, no progress.
    steps.clear();
    auto again = install();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, installed());
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(server->hits(kRuntimeManifest), 1);
    EXPECT_EQ(server->hits(kArchive), 1);

    // One changed byte, same size: fetched again.
    std::string changed = exe;
    changed[changed.size() / 2] ^= 0x01;
    ASSERT_TRUE(test::writeFile(installed(), changed));
    auto repaired = install();
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_EQ(readAll(installed()), exe);
    EXPECT_EQ(server->hits(kArchive), 2);
}

TEST_F(RuntimeTest, RefusesWhatDoesNotVerifyAndLeavesNoFileBehind) {
    const std::string exe = installer;
    const std::string good = zipOf({{std::string(kInner), exe, {}}});
    std::string tampered = good;
    tampered[tampered.size() / 2] ^= 0x20;
    std::string sameSizeOther = exe;
    sameSizeOther[100] ^= 0x01;
    Signer stranger;

    struct Case {
        std::string name;
        std::function<void()> publish;
        std::string error;
    };
    const std::string origin = server->origin();
    // The manifest signs `signedArchive`; the host serves `reply` for it.
    auto serve = [&](const std::string& signedArchive, DistReply reply) {
        server->put(kRuntimeManifest,
                    {200, {}, manifest(exe, {{origin + kArchive, signedArchive.size(), sha256Hex(signedArchive)}}, signer)});
        server->put(kArchive, std::move(reply));
    };
    auto archiveOf = [&](std::vector<Entry> entries) { return zipOf(entries); };
    const std::vector<Case> cases = {
        {"signed by another key",
         [&] {
             server->put(kRuntimeManifest,
                         {200, {}, manifest(exe, {{origin + kArchive, good.size(), sha256Hex(good)}}, stranger)});
             server->put(kArchive, {200, {}, good});
         },
         "invalid FFmpeg runtime manifest signature"},
        {"tampered archive", [&] { serve(good, {200, {}, tampered}); },
         "verify FFmpeg archive: size or SHA-256 verification failed"},
        {"one byte longer, no declared length",
         [&] { serve(good, {200, {}, good + "x", false}); },
         "verify FFmpeg archive: size or SHA-256 verification failed"},
        {"declared length wrong", [&] { serve(good, {200, {}, good + "x"}); }, "unexpected FFmpeg archive size"},
        {"not a zip", [&] { serve("plain bytes", {200, {}, "plain bytes"}); }, "open FFmpeg release archive: "},
        {"executable absent",
         [&] {
             auto a = archiveOf({{"ffmpeg-5.1/bin/ffprobe", exe, {}}});
             serve(a, {200, {}, a});
         },
         "FFmpeg executable is absent from the release archive"},
        {"executable twice",
         [&] {
             auto a = zipOf({{std::string(kInner), exe, {}}, {"ffmpeg-5.1/bin/ffmpeh", exe, {}}},
                            std::pair<std::string, std::string>{"bin/ffmpeh", "bin/ffmpeg"});
             serve(a, {200, {}, a});
         },
         "invalid FFmpeg executable in the release archive"},
        {"executable of another size",
         [&] {
             auto a = archiveOf({{std::string(kInner), exe + "!", {}}});
             serve(a, {200, {}, a});
         },
         "invalid FFmpeg executable in the release archive"},
        {"executable is a link",
         [&] {
             auto a = archiveOf({{std::string(kInner), exe, 0120777}});
             serve(a, {200, {}, a});
         },
         "invalid FFmpeg executable in the release archive"},
        {"executable changed, archive signed as it is",
         [&] {
             auto a = archiveOf({{std::string(kInner), sameSizeOther, {}}});
             serve(a, {200, {}, a});
         },
         "verify FFmpeg executable: size or SHA-256 verification failed"},
        {"archive on another host",
         [&] {
             server->put(kRuntimeManifest,
                         {200, {}, manifest(exe, {{"https://elsewhere.invalid" + kArchive, good.size(), sha256Hex(good)}},
                                            signer)});
         },
         "invalid signed FFmpeg runtime manifest: source location"},
        {"redirect", [&] { serve(good, {302, {{"Location", origin + "/other.zip"}}, ""}); },
         "download FFmpeg runtime: update redirects are not allowed"},
        {"no runtime manifest", [&] { server->put(kRuntimeManifest, {404, {}, "no"}); },
         "FFmpeg runtime manifest returned HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        auto got = install();
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
        EXPECT_EQ(files(), std::vector<std::string>{}) << "nothing installed, nothing half-written";
    }
}

TEST_F(RuntimeTest, TheFallbackIsTriedAfterThePrimaryAndOnceMoreWhenBothFail) {
    const std::string exe = installer;
    const std::string archive = zipOf({{std::string(kInner), exe, {}}});
    const std::string fallback = "/mirror/ffmpeg-5.1-linux-amd64.zip";
    server->put(kRuntimeManifest, {200, {}, manifest(exe, {{server->origin() + kArchive, archive.size(), sha256Hex(archive)},
                                                           {server->origin() + fallback, archive.size(), sha256Hex(archive)}},
                                                     signer)});
    server->put(kArchive, {404, {}, "gone"});
    server->put(fallback, {200, {}, archive});
    auto path = install();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(readAll(*path), exe);
    EXPECT_EQ(server->hits(kArchive), 1);
    EXPECT_EQ(server->hits(fallback), 1);

    // Both gone (and the copy too): the fallback once more, then the last failure.
    fs::remove(installed());
    server->put(fallback, {503, {}, "busy"});
    steps.clear();
    auto failed = install();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "FFmpeg release download returned HTTP 503");
    EXPECT_EQ(server->hits(kArchive), 2);
    EXPECT_EQ(server->hits(fallback), 3);
    const auto restarts = std::count_if(steps.begin(), steps.end(),
                                        [](const Step& s) { return s.phase == "downloading" && s.received == 0; });
    EXPECT_EQ(restarts, 3) << "each attempt starts its progress at 0";
    EXPECT_EQ(files(), std::vector<std::string>{"ffmpeg.json"}) << "only the earlier install's manifest";
}

TEST_F(RuntimeTest, CancellingAStalledDownloadEndsItAndRemovesThePartialArchive) {
    const std::string exe = installer;
    const std::string archive = zipOf({{std::string(kInner), exe, {}}});
    server->put(kRuntimeManifest,
                {200, {}, manifest(exe, {{server->origin() + kArchive, archive.size(), sha256Hex(archive)}}, signer)});
    DistReply stalled{200, {}, archive};
    stalled.sendOnly = archive.size() / 2;
    stalled.stall = true;
    server->put(kArchive, stalled);

    auto ctx = Context::withCancel(Context::background());
    std::atomic<bool> partialSeen{false};
    std::thread canceller([&] {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lk(mu);
                if (!steps.empty() && steps.back().received > 0) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        partialSeen = !files().empty();
        ctx->cancel();
    });
    auto got = install(ctx);
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(errCanceled())) << got.error().text();
    EXPECT_TRUE(partialSeen) << "the archive was being written to the runtime folder";
    EXPECT_EQ(files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvantis::update
