// The clipboard requests of the control channel against a stand-in device: which requests are
// answered and how, the reply's members and order, the 60 KiB limits, the device's failures, and
// the session's file registry behind copies and pastes of files.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/clipboard.hpp"
#include "support/files.hpp"

using namespace corvantis;
using namespace corvantis::host;
using namespace std::chrono_literals;

namespace {

class FakeDevice final : public input::Device {
public:
    bool available = true;
    std::string text = "剪贴板 😀";
    std::optional<Error> fail;
    bool wait = false;  // the operation waits for its context
    std::vector<std::string> pasted;
    bool filesAvailable = false;
    std::vector<std::string> files;  // what a copy or read of files finds
    std::vector<std::vector<std::string>> pastedFiles;

    std::function<void()> during;  // runs inside each clipboard operation

    Status Apply(const input::Event& ev) override {
        std::lock_guard lk(mu);
        applied.push_back(ev.type);
        return {};
    }
    std::vector<std::string> appliedEvents() {
        std::lock_guard lk(mu);
        return applied;
    }
    void ReleaseAll() override {}
    [[nodiscard]] bool ClipboardAvailable() const override { return available; }
    Result<std::string> ClipboardRead(const Ctx& ctx) override { return answer(ctx); }
    Result<std::string> ClipboardCopy(const Ctx& ctx) override { return answer(ctx); }
    Status ClipboardPaste(const Ctx& ctx, std::string_view t) override {
        auto r = answer(ctx);
        if (!r) return r.error();
        pasted.emplace_back(t);
        return {};
    }

    [[nodiscard]] bool ClipboardFilesAvailable() const override { return filesAvailable; }
    Result<std::vector<std::string>> ClipboardReadFiles(const Ctx& ctx) override {
        auto r = answer(ctx);
        if (!r) return r.error();
        return files;
    }
    Status ClipboardPasteFiles(const Ctx& ctx, const std::vector<std::string>& paths) override {
        auto r = answer(ctx);
        if (!r) return r.error();
        pastedFiles.push_back(paths);
        return {};
    }
    Result<input::ClipboardContent> ClipboardCopyAny(const Ctx& ctx) override {
        auto r = answer(ctx);
        if (!r) return r.error();
        if (!files.empty()) return input::ClipboardContent{"", files};
        return input::ClipboardContent{*r, {}};
    }

private:
    std::mutex mu;
    std::vector<std::string> applied;

    Result<std::string> answer(const Ctx& ctx) {
        if (during) during();
        if (wait) {
            ctx->wait();
            return *ctx->err();
        }
        if (fail) return *fail;
        return text;
    }
};

struct Sent {
    std::vector<std::string> replies;
    std::function<Status(std::string)> fn() {
        return [this](std::string s) -> Status {
            replies.push_back(std::move(s));
            return {};
        };
    }
};

// Handles one raw request; returns whether it was taken and the one reply, if any.
std::pair<bool, std::optional<std::string>> run(FakeDevice& device, const std::string& raw,
                                                 Ctx session = Context::background(),
                                                 clipboardFileStore* store = nullptr, SessionInput* events = nullptr) {
    const auto value = nlohmann::json::parse(raw);
    const std::string type = value.value("type", "");
    const std::string id = value.contains("id") && value["id"].is_string() ? value["id"].get<std::string>() : "";
    Sent sent;
    SessionInput own(session, device);
    const bool taken = handleClipboard(session, device, events ? *events : own, ControlMessage{type, id, raw, value},
                                       sent.fn(), store);
    EXPECT_LE(sent.replies.size(), 1u);
    if (sent.replies.empty()) return {taken, std::nullopt};
    return {taken, sent.replies.front()};
}

}  // namespace

TEST(HostClipboard, RequestsAndReplies) {
    FakeDevice device;
    struct Case {
        std::string what, raw;
        std::optional<std::string> reply;  // nothing: no reply at all
    };
    const std::string big(61441, 'x');
    const std::vector<Case> cases = {
        {"read", R"({"type":"clipboard-read","id":"r-1.a_B"})",
         R"({"type":"clipboard-result","id":"r-1.a_B","text":"剪贴板 😀"})"},
        {"copy", R"({"type":"clipboard-copy","id":"c1"})", R"({"type":"clipboard-result","id":"c1","text":"剪贴板 😀"})"},
        {"paste", R"({"type":"clipboard-paste","id":"p1","text":"<a&b>","extra":1})",
         R"({"type":"clipboard-result","id":"p1"})"},
        {"paste of empty text", R"({"type":"clipboard-paste","id":"p2","text":""})",
         R"({"type":"clipboard-result","id":"p2"})"},
        {"paste without text", R"({"type":"clipboard-paste","id":"p3"})",
         R"({"type":"clipboard-result","id":"p3","error":"请选择要粘贴的文本。"})"},
        {"paste with null text", R"({"type":"clipboard-paste","id":"p4","text":null})",
         R"({"type":"clipboard-result","id":"p4","error":"请选择要粘贴的文本。"})"},
        {"files", R"({"type":"clipboard-paste-files","id":"f1","files":["A"]})",
         R"({"type":"clipboard-result","id":"f1","error":"被控设备不支持剪贴板粘贴文件。"})"},
        {"too long", R"({"type":"clipboard-paste","id":"l1","text":")" + big + R"("})",
         R"({"type":"clipboard-result","id":"l1","error":"文本过长，剪贴板消息最多支持 60 KiB。"})"},
        {"65-character id", R"({"type":"clipboard-read","id":")" + std::string(65, 'a') + R"("})", std::nullopt},
        {"id with a space", R"({"type":"clipboard-read","id":"a b"})", std::nullopt},
        {"non-ASCII id", R"({"type":"clipboard-read","id":"é"})", std::nullopt},
        {"no id", R"({"type":"clipboard-read"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto [taken, reply] = run(device, c.raw);
        EXPECT_TRUE(taken) << c.what;
        if (!c.reply) {
            EXPECT_FALSE(reply) << c.what;
            continue;
        }
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(*reply, *c.reply + "\n") << c.what;
    }
    EXPECT_EQ(device.pasted, (std::vector<std::string>{"<a&b>", ""}));
    // Other types are left to the other handlers.
    EXPECT_FALSE(run(device, R"({"type":"audio-start"})").first);
}

TEST(HostClipboard, DeviceFailuresBecomeTheReplysError) {
    FakeDevice device;
    device.available = false;
    EXPECT_EQ(run(device, R"({"type":"clipboard-read","id":"a"})").second,
              std::string(R"({"type":"clipboard-result","id":"a","error":"被控设备不支持剪贴板。"})") + "\n");
    device.available = true;
    device.fail = Error(std::string(input::kErrClipboardModifier));
    EXPECT_EQ(run(device, R"({"type":"clipboard-paste","id":"a","text":"x"})").second,
              std::string(R"({"type":"clipboard-result","id":"a","error":")") +
                  std::string(input::kErrClipboardModifier) + "\"}\n");
    device.fail.reset();

    // The 2-second limit.
    device.wait = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(device, R"({"type":"clipboard-copy","id":"t"})").second,
              std::string(R"({"type":"clipboard-result","id":"t","error":"等待剪贴板操作超时，请重试。"})") + "\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);

    // A session that ends meanwhile gets no reply; one that has ended gets none either.
    auto session = Context::withCancel(Context::background());
    std::thread end([&] {
        std::this_thread::sleep_for(100ms);
        session->cancel();
    });
    EXPECT_FALSE(run(device, R"({"type":"clipboard-copy","id":"e"})", session).second);
    end.join();
    device.wait = false;
    EXPECT_FALSE(run(device, R"({"type":"clipboard-read","id":"e"})", session).second);

    // A text that grows past 60 KiB when encoded is replaced by the message.
    device.text = std::string(40000, '"');
    EXPECT_EQ(run(device, R"({"type":"clipboard-read","id":"q"})").second,
              std::string(R"({"type":"clipboard-result","id":"q","error":"文本过长，剪贴板消息最多支持 60 KiB。"})") + "\n");
}

// The request holds the session's event lock for its whole run, so its keys never interleave with
// the viewer's: a pointer move meanwhile is shed, an event from `control` waits until the request
// has ended.
TEST(HostClipboard, ARequestHoldsTheSessionsEventLockUntilItEnds) {
    FakeDevice device;
    auto session = Context::withCancel(Context::background());
    SessionInput events(session, device);
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, open = false;
    device.during = [&] {
        std::unique_lock lk(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    };
    std::optional<std::string> reply;
    std::thread request(
        [&] { reply = run(device, R"({"type":"clipboard-copy","id":"c"})", session, nullptr, &events).second; });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return inside; });
    }

    const auto move = [](std::uint64_t seq) {
        return positionedEvent{.event = {.type = "move", .x = 0.5, .y = 0.5}, .positioned = true, .seq = seq};
    };
    events.handleInput(true, move(1));  // returns at once
    std::thread key([&] { events.handleInput(false, positionedEvent{.event = {.type = "key", .code = "KeyA", .down = true}}); });
    std::this_thread::sleep_for(100ms);  // time for the key to get ahead if it could
    EXPECT_TRUE(device.appliedEvents().empty());

    {
        std::lock_guard lk(mu);
        open = true;
    }
    cv.notify_all();
    request.join();
    key.join();
    EXPECT_EQ(reply, std::string(R"({"type":"clipboard-result","id":"c","text":"剪贴板 😀"})") + "\n");
    EXPECT_EQ(device.appliedEvents(), (std::vector<std::string>{"key"}));
    // The move was shed for the lock alone: a newer one now goes through.
    events.handleInput(true, move(2));
    EXPECT_EQ(device.appliedEvents(), (std::vector<std::string>{"key", "move"}));
}

namespace {

void writeFile(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

nlohmann::json reply(FakeDevice& device, clipboardFileStore& store, const std::string& raw) {
    auto [taken, text] = run(device, raw, Context::background(), &store);
    EXPECT_TRUE(taken);
    if (!text) return nullptr;
    EXPECT_EQ(text->back(), '\n');
    return nlohmann::json::parse(*text);
}

bool base32ID(const std::string& s) {
    return s.size() == 26 && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos;
}

}  // namespace

TEST(HostClipboard, CopiesAndReadsOfferTheRegularFilesUnderNewIdentifiers) {
    test::TempDir dir("clip-files");
    writeFile(dir / "a.txt", "alpha");
    writeFile(dir / "空.bin", "");
    std::filesystem::create_directory(dir / "folder");
    FakeDevice device;
    device.filesAvailable = true;
    clipboardFileStore store;
    device.files = {(dir / "a.txt").string(), (dir / "folder").string(), (dir / "gone").string(),
                    (dir / "空.bin").string()};

    for (const std::string type : {"clipboard-copy", "clipboard-read"}) {
        auto r = reply(device, store, R"({"type":")" + type + R"(","id":"x"})");
        ASSERT_TRUE(r.contains("files")) << r.dump();
        EXPECT_FALSE(r.contains("text"));
        EXPECT_FALSE(r.contains("error"));
        const auto& files = r["files"];
        ASSERT_EQ(files.size(), 2u) << type;  // the folder and the missing path are skipped
        EXPECT_EQ(files[0]["name"], "a.txt");
        EXPECT_EQ(files[0]["size"], 5);
        EXPECT_EQ(files[1]["name"], "空.bin");
        EXPECT_EQ(files[1]["size"], 0);
        for (const auto& f : files) {
            EXPECT_TRUE(base32ID(f["id"])) << f.dump();
            EXPECT_EQ(std::vector<std::string>({"id", "name", "size"}),
                      (std::vector<std::string>{f.begin().key(), std::next(f.begin()).key(),
                                                std::next(f.begin(), 2).key()}));
        }
        auto entry = store.copied(files[0]["id"].get<std::string>());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->second, (dir / "a.txt").string());
    }

    // Each result replaces the whole offer.
    auto first = reply(device, store, R"({"type":"clipboard-copy","id":"y"})");
    const std::string oldId = first["files"][0]["id"];
    device.files = {(dir / "空.bin").string()};
    auto second = reply(device, store, R"({"type":"clipboard-read","id":"z"})");
    ASSERT_EQ(second["files"].size(), 1u);
    EXPECT_FALSE(store.copied(oldId));
    EXPECT_TRUE(store.copied(second["files"][0]["id"].get<std::string>()));

    // Without files the reads fall back to text; a device without file lists copies text.
    device.files.clear();
    EXPECT_EQ(reply(device, store, R"({"type":"clipboard-read","id":"t"})").value("text", ""), device.text);
    EXPECT_EQ(reply(device, store, R"({"type":"clipboard-copy","id":"t"})").value("text", ""), device.text);
    device.files = {(dir / "a.txt").string()};
    device.filesAvailable = false;
    EXPECT_EQ(reply(device, store, R"({"type":"clipboard-copy","id":"t"})").value("text", ""), device.text);
}

TEST(HostClipboard, RegistrationRefusals) {
    test::TempDir dir("clip-limits");
    writeFile(dir / "a.txt", "a");
    std::filesystem::create_directory(dir / "folder");
    // Sparse files: exactly 512 MiB is accepted, one byte more is not.
    for (auto [name, size] : {std::pair{"max.bin", kClipboardMaxFileSize}, {"big.bin", kClipboardMaxFileSize + 1}}) {
        writeFile(dir / name, "");
        std::filesystem::resize_file(dir / name, size);
    }
    clipboardFileStore store;
    struct Case {
        std::string what;
        std::vector<std::string> paths;
        std::string error;  // empty: accepted
        std::size_t count = 0;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "", 0},
        {"exactly 512 MiB", {(dir / "max.bin").string()}, "", 1},
        {"21 paths", std::vector<std::string>(21, (dir / "a.txt").string()), std::string(kClipboardCopyCountText)},
        {"20 paths", std::vector<std::string>(20, (dir / "a.txt").string()), "", 20},
        {"over 512 MiB", {(dir / "a.txt").string(), (dir / "big.bin").string()},
         std::string(kClipboardCopyTooLargeText)},
        {"only a folder", {(dir / "folder").string()}, std::string(kClipboardCopyNoneText)},
    };
    for (const auto& c : cases) {
        auto r = store.registerCopied(c.paths);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().text();
            EXPECT_EQ(r->size(), c.count) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().text(), c.error) << c.what;
        }
    }
}

TEST(HostClipboard, PasteFilesResolvesUploadedIdentifiersOrPastesNothing) {
    FakeDevice device;
    device.filesAvailable = true;
    clipboardFileStore store;
    auto a = store.addPasted("/cache/A/a.txt");
    auto b = store.addPasted("/cache/B/b.txt");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(base32ID(*a));
    EXPECT_NE(*a, *b);
    const auto ids = [](const std::vector<std::string>& list) { return nlohmann::json(list).dump(); };
    struct Case {
        std::string what, files;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"two in order", ids({*b, *a}), ""},
        {"one unknown among valid ones", ids({*a, "AAAAAAAAAAAAAAAAAAAAAAAAAA"}), std::string(kClipboardPasteGoneText)},
        {"21 identifiers", ids(std::vector<std::string>(21, *a)), std::string(kClipboardPasteCountText)},
        {"empty list", "[]", std::string(kClipboardNothingToPasteText)},
        {"not strings", "[1]", std::string(kClipboardNothingToPasteText)},
        {"no list", "null", std::string(kClipboardNothingToPasteText)},
    };
    for (const auto& c : cases) {
        auto r = reply(device, store, R"({"type":"clipboard-paste-files","id":"p","files":)" + c.files + "}");
        EXPECT_EQ(r.value("error", ""), c.error) << c.what;
        EXPECT_FALSE(r.contains("files")) << c.what;
        EXPECT_FALSE(r.contains("text")) << c.what;
    }
    EXPECT_EQ(device.pastedFiles, (std::vector<std::vector<std::string>>{{"/cache/B/b.txt", "/cache/A/a.txt"}}));

    // A device without file lists, or no registry, refuses.
    device.filesAvailable = false;
    EXPECT_EQ(reply(device, store, R"({"type":"clipboard-paste-files","id":"p","files":[")" + *a + R"("]})")
                  .value("error", ""),
              kClipboardNoFilesText);
    EXPECT_EQ(device.pastedFiles.size(), 1u);
}
