// The clipboard requests of the control channel against a stand-in device: which requests are
// answered and how, the reply's members and order, the 60 KiB limits, and the device's failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/clipboard.hpp"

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

    Status Apply(const input::Event&) override { return {}; }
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

private:
    Result<std::string> answer(const Ctx& ctx) {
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
                                                 Ctx session = Context::background()) {
    const auto value = nlohmann::json::parse(raw);
    const std::string type = value.value("type", "");
    const std::string id = value.contains("id") && value["id"].is_string() ? value["id"].get<std::string>() : "";
    Sent sent;
    const bool taken = handleClipboard(session, device, ControlMessage{type, id, raw, value}, sent.fn());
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
