#include "host/session_mic.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"

namespace corvantis::host {

std::string micErrorMessage(std::string_view reason, std::string_view message) {
    nlohmann::ordered_json msg;
    msg["type"] = "mic-error";
    if (!reason.empty()) msg["reason"] = reason;
    msg["message"] = message;
    return msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

sessionMic::sessionMic(Options opts) : opts_(std::move(opts)) {}

sessionMic::~sessionMic() {
    stop();
    tasks_.wait();
}

bool sessionMic::handle(std::string_view type, std::size_t size) {
    if (type != "mic-start" && type != "mic-stop") return false;
    if (size > kMaxMicMessage || ending()) return true;
    {
        std::lock_guard lk(wantMu_);
        want_ = type == "mic-start";
        channelKnown_ = true;
        if (want_) quickExits_ = 0;
    }
    tasks_.start([this] { reconcile(); });
    return true;
}

void sessionMic::onPacket(std::span<const std::uint8_t> packet) {
    std::shared_lock lk(sinkMu_);
    if (!sink_) return;
    if (!sink_->WriteRTP(packet)) return;
    if (packets_.fetch_add(1) == 0) log::info("[mic] 已转发首个主控端语音包 ({} bytes)", packet.size());
}

void sessionMic::stop() {
    {
        std::lock_guard lk(wantMu_);
        want_ = false;
    }
    reconcile();
}

bool sessionMic::wanted() const {
    std::lock_guard lk(wantMu_);
    return want_;
}

bool sessionMic::running() const {
    std::shared_lock lk(sinkMu_);
    return sink_ != nullptr;
}

void sessionMic::reconcile() {
    std::lock_guard op(opMu_);
    for (;;) {
        bool want = false;
        {
            std::lock_guard lk(wantMu_);
            want = want_ && !ending();
        }
        std::shared_ptr<audio::VoiceSink> running;
        {
            std::shared_lock lk(sinkMu_);
            running = sink_;
        }
        if (want == (running != nullptr)) return;

        if (want) {
            Result<std::shared_ptr<audio::VoiceSink>> started = Error("this host has no virtual microphone");
            if (opts_.start) {
                started = opts_.start(opts_.session, [this] { tasks_.start([this] { feedback(); }); });
            }
            if (!started) {
                {
                    std::lock_guard lk(wantMu_);
                    want_ = false;
                }
                if (ending()) return;
                log::warn("[mic] 启动远端语音输入失败: {}", started.error().text());
                sendError("", std::string(kMicUnavailablePrefix) + trimSpace(started.error().text()));
                return;
            }
            bool still = false;
            {
                std::lock_guard lk(wantMu_);
                still = want_ && !ending();
            }
            if (!still) {
                (*started)->Close();
                continue;
            }
            packets_ = 0;
            {
                std::unique_lock lk(sinkMu_);
                sink_ = *started;
            }
            log::info("[mic] 已开启远端语音输入");
            tasks_.start([this, sink = *started] { watch(sink); });
            continue;
        }

        {
            std::unique_lock lk(sinkMu_);
            sink_.reset();
        }
        running->Close();
        log::info("[mic] 已停止远端语音输入（共转发 {} 个音频包）", packets_.load());
    }
}

void sessionMic::watch(const std::shared_ptr<audio::VoiceSink>& sink) {
    const auto started = std::chrono::steady_clock::now();
    const Ctx done = sink->Done();
    while (!ending() && !done->done()) waitFirst(opts_.session, done, std::chrono::hours(1));
    if (ending()) return;
    {
        std::unique_lock lk(sinkMu_);
        if (sink_ != sink) return;  // closed or replaced by a reconcile
        sink_.reset();
    }
    sink->Close();
    if (ending()) return;
    bool wasWanted = false;
    int quick = 0;
    {
        std::lock_guard lk(wantMu_);
        quickExits_ = std::chrono::steady_clock::now() - started < opts_.quickRun ? quickExits_ + 1 : 0;
        quick = quickExits_;
        wasWanted = want_;
        if (quickExits_ > opts_.quickLimit) want_ = false;
    }
    if (!wasWanted) return;
    if (quick <= opts_.quickLimit) {
        log::info("[mic] 远端语音输入意外中断，正在自动恢复");
        if (opts_.session->waitFor(opts_.restartPause)) return;
        reconcile();
        return;
    }
    log::warn("[mic] 远端语音输入连续异常中断，已停止自动重试");
    sendError("", kMicBrokenText);
}

void sessionMic::feedback() {
    {
        std::lock_guard lk(wantMu_);
        want_ = false;
    }
    log::warn("[mic] 检测到啸叫回声，已自动关闭远端语音输入");
    reconcile();
    sendError("feedback", kMicFeedbackText);
}

void sessionMic::sendError(std::string_view reason, std::string_view message) {
    {
        std::lock_guard lk(wantMu_);
        if (!channelKnown_) return;
    }
    if (ending() || !opts_.send) return;
    (void)opts_.send(micErrorMessage(reason, message));
}

}  // namespace corvantis::host
