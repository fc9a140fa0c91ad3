#include "host/session_audio.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace corvantis::host {

std::string audioErrorMessage(std::string_view message) {
    nlohmann::ordered_json msg;
    msg["type"] = "audio-error";
    msg["message"] = message;
    return msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

sessionAudio::sessionAudio(Options opts) : opts_(std::move(opts)) {}

sessionAudio::~sessionAudio() { stop(); }

bool sessionAudio::handle(std::string_view type, std::size_t size) {
    if (type != "audio-start" && type != "audio-stop") return false;
    if (size > kMaxAudioMessage || opts_.session->done()) return true;
    if (type == "audio-stop") {
        stop();
    } else if (opts_.write && opts_.capture) {
        start();
    } else if (opts_.send) {
        (void)opts_.send(audioErrorMessage(kAudioUnsupportedText));
    }
    return true;
}

void sessionAudio::start() {
    std::lock_guard lk(mu_);
    if (running_ || opts_.session->done() || !opts_.capture || !opts_.write) return;
    running_ = Context::withCancel(opts_.session);
    done_ = Context::withCancel(Context::background());
    tasks_.start([this, ctx = running_, done = done_] {
        runCapture(ctx);
        {
            std::lock_guard taskLock(mu_);
            if (running_ == ctx) running_.reset();
        }
        done->cancel();
        ctx->cancel();
    });
}

void sessionAudio::stop() {
    Ctx done;
    {
        std::lock_guard lk(mu_);
        if (running_) running_->cancel();
        done = done_;
    }
    if (done) done->wait();
}

bool sessionAudio::running() const {
    std::lock_guard lk(mu_);
    return running_ != nullptr;
}

void sessionAudio::prepareRouting() {
    if (!opts_.route) return;
    // The sound system may take a while to answer; the channel's thread carries every packet of
    // the run and does not wait for it.
    tasks_.start([this] {
        std::lock_guard lk(routingMu_);
        if (routingDone_) return;
        routingDone_ = true;
        routingRelease_ = opts_.route();
    });
}

void sessionAudio::restoreRouting() {
    std::function<void()> release;
    {
        std::lock_guard lk(routingMu_);
        routingDone_ = true;
        release = std::exchange(routingRelease_, nullptr);
    }
    if (release) release();
}

void sessionAudio::runCapture(const Ctx& ctx) {
    int quick = 0;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        audio::sourceClock source;
        auto st = opts_.capture(ctx, opts_.ffmpeg, [&](std::span<std::uint8_t> p) -> Status {
            if (p.size() < 12) return Error("short RTP packet from the Opus encoder");
            audio::retime(clock_, source, p, std::chrono::steady_clock::now());
            return opts_.write(p);
        });
        if (ctx->done()) return;
        if (!st && st.error().is(audio::errDeviceChanged())) {
            quick = std::chrono::steady_clock::now() - started < opts_.quickRun ? quick + 1 : 0;
            if (quick < opts_.quickRestarts) {
                log::info("[audio] 默认播放设备变更或重置，正在自动重新采集");
                if (ctx->waitFor(opts_.restartPause)) return;
                continue;
            }
        }
        if (st) log::warn("[audio] 系统声音采集停止");
        else log::warn("[audio] 系统声音采集停止: {}", st.error().text());
        if (opts_.send) (void)opts_.send(audioErrorMessage(kAudioStoppedText));
        return;
    }
}

}  // namespace corvantis::host
