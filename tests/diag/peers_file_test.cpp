#include "diag/peers_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "support/files.hpp"

namespace corvantis::diag {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PeersFile, FormatRoundTripAndOwnerOnlyRemoval) {
    test::TempDir dir("peers");
    auto path = dir / "Tavimor" / "peers.json";
    PeersSnapshot s{77, "2026-12-15T12:00:00.123+08:00", "0.6.0", {std::string(64, 'a'), "me", "10.0.0.1:4000", std::string(64, 'a'), ""},
                    std::nullopt};
    ASSERT_TRUE(WritePeersSnapshot(path, s));
    const std::string text = readAll(path);
    EXPECT_EQ(text.substr(0, 20), "{\n  \"ownerPid\": 77,\n") << text;
    EXPECT_NE(text.find("\"peers\": null"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"mac\""), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "Tavimor" / "peers.json.tmp"));

    s.peers = std::vector<PeerInfo>{{"id", "书房", "10.0.0.3:1", std::string(64, 'b'), "02:00:00:00:00:01"}};
    ASSERT_TRUE(WritePeersSnapshot(path, s));
    auto back = ReadPeersSnapshot(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->ownerPid, 77);
    EXPECT_EQ(back->self, s.self);
    ASSERT_TRUE(back->peers);
    EXPECT_EQ(*back->peers, *s.peers);

    RemovePeersSnapshotIfOwner(path, 78);
    EXPECT_TRUE(std::filesystem::exists(path)) << "another process's file stays";
    RemovePeersSnapshotIfOwner(path, 77);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PeersFile, SyncWritesChangesAndRemovesItsOwnFileAtTheEnd) {
    test::TempDir dir("peers");
    auto path = dir / "Tavimor" / "peers.json";
    std::mutex mu;
    std::vector<PeerInfo> current;
    auto source = [&] {
        std::lock_guard lk(mu);
        return current;
    };
    auto ctx = Context::withCancel(Context::background());
    std::thread run([&] { SyncPeersSnapshot(ctx, path, source, PeerInfo{"f", "me", "10.0.0.1:1", "f", ""}, 20ms); });
    auto waitFor = [&](auto pred) {
        for (int i = 0; i < 200; ++i) {
            auto s = ReadPeersSnapshot(path);
            if (s && pred(*s)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(waitFor([](const PeersSnapshot& s) { return s.ownerPid == ::getpid() && !s.peers; }));
    {
        std::lock_guard lk(mu);
        current = {{"x", "书房", "10.0.0.3:1", "", ""}};
    }
    EXPECT_TRUE(waitFor([](const PeersSnapshot& s) { return s.peers && s.peers->size() == 1; }));
    ctx->cancel();
    run.join();
    EXPECT_FALSE(std::filesystem::exists(path));

    // A file written meanwhile by another process stays.
    auto ctx2 = Context::withCancel(Context::background());
    std::thread run2([&] { SyncPeersSnapshot(ctx2, path, source, PeerInfo{}, 10s); });
    EXPECT_TRUE(waitFor([](const PeersSnapshot& s) { return s.ownerPid == ::getpid(); }));
    ASSERT_TRUE(WritePeersSnapshot(path, PeersSnapshot{1, "t", "v", {}, std::nullopt}));
    ctx2->cancel();
    run2.join();
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace corvantis::diag
