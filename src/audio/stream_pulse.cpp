// Linux backend of the system sound capture: PulseAudio (also PipeWire's pulse server) through
// libpulse. The default sink's monitor is recorded in 10 ms fragments on the capture's own thread
// with a private main loop that is polled every 8 ms, so nothing blocks beyond one tick and the
// cancellation, the device watch and the silence filler all run between two polls. PulseAudio
// converts to the format we ask for, so FFmpeg always reads 48 kHz stereo floats and need not
// resample.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audio/audio.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "capture/process.hpp"
#include "capture/rtp_receiver.hpp"

namespace corvantis::audio {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = 8ms;             // the poll period of the recording
constexpr auto kWatchEvery = 1s;        // how often the default device is compared
constexpr auto kSilenceAfter = 50ms;    // no data this long: feed silence in real time
constexpr auto kSilenceChunk = 20ms;
constexpr auto kSilenceBehind = 100ms;  // further behind than this: restart the pacing from now
constexpr auto kFragment = 10ms;        // what the server hands over at a time
constexpr auto kSetupLimit = 5s;        // connecting and each query
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr pcmFormat kFormat = pcmFormat::f32le;
constexpr std::size_t kFrameBytes = 4 * kChannels;

std::string paText(int err) { return pa_strerror(err); }

// One connection to the sound server with a main loop that only this thread runs.
class pulseConnection {
public:
    static Result<std::unique_ptr<pulseConnection>> Open(const Ctx& ctx) {
        std::unique_ptr<pulseConnection> p(new pulseConnection);
        p->loop_ = pa_mainloop_new();
        if (!p->loop_) return Error("create a PulseAudio main loop");
        p->ctx_ = pa_context_new(pa_mainloop_get_api(p->loop_), "Corvantis");
        if (!p->ctx_) return Error("create a PulseAudio context");
        // No autospawn: a machine without a running sound server has no system sound to send.
        if (pa_context_connect(p->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return Error(paText(pa_context_errno(p->ctx_)));
        }
        auto ready = p->until(ctx, [&] {
            const auto st = pa_context_get_state(p->ctx_);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        });
        if (!ready) return ready.error();
        if (pa_context_get_state(p->ctx_) != PA_CONTEXT_READY) return Error(paText(pa_context_errno(p->ctx_)));
        return p;
    }

    ~pulseConnection() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    pulseConnection(const pulseConnection&) = delete;
    pulseConnection& operator=(const pulseConnection&) = delete;

    // Runs the loop for at most `wait`; fails when the loop cannot run.
    Status iterate(Clock::duration wait) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(wait, Clock::duration::zero()));
        if (pa_mainloop_prepare(loop_, static_cast<int>(us.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0) {
            return Error("PulseAudio main loop failed");
        }
        return {};
    }

    // Runs the loop until `done` holds, the context ends or the set-up limit passes.
    template <class F>
    Status until(const Ctx& ctx, F done) {
        const auto limit = Clock::now() + kSetupLimit;
        while (!done()) {
            if (auto e = ctx->err()) return *e;
            if (Clock::now() >= limit) return Error("PulseAudio did not answer in time");
            if (auto st = iterate(kTick); !st) return st;
        }
        return {};
    }

    // The default sink's name (empty when the server has none).
    Result<std::string> defaultSink(const Ctx& ctx) {
        struct answer {
            bool done = false;
            std::string sink;
        } a;
        pa_operation* op = pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* out = static_cast<answer*>(user);
                if (info && info->default_sink_name) out->sink = info->default_sink_name;
                out->done = true;
            },
            &a);
        if (!op) return Error(paText(pa_context_errno(ctx_)));
        auto st = until(ctx, [&] { return a.done || !connected(); });
        // The callback refers to `a`: it must never run after this returns.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!st) return st.error();
        if (!a.done) return Error(paText(pa_context_errno(ctx_)));
        return a.sink;
    }

    // Starts recording `source` as 48 kHz stereo floats in fragments of 10 ms. It is not moved to
    // another device when its own goes away: it fails, and the capture is opened again.
    Status record(const Ctx& ctx, const std::string& source) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        stream_ = pa_stream_new(ctx_, "system sound", &spec, nullptr);
        if (!stream_) return Error(paText(pa_context_errno(ctx_)));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(
            std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            return Error(paText(pa_context_errno(ctx_)));
        }
        auto st = until(ctx, [&] {
            const auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!st) return st;
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Error(paText(pa_context_errno(ctx_)));
        return {};
    }

    [[nodiscard]] bool connected() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
    [[nodiscard]] bool recording() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }
    [[nodiscard]] std::string lastError() const { return paText(pa_context_errno(ctx_)); }

    // Hands every waiting fragment to `take` (a hole in the recording as zeros).
    template <class F>
    Status drain(F take) {
        while (pa_stream_readable_size(stream_) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(stream_, &data, &n) < 0) return Error(lastError());
            if (n == 0) break;
            std::span<const std::uint8_t> bytes;
            if (data) {
                bytes = {static_cast<const std::uint8_t*>(data), n};
            } else {
                zeros_.assign(n, 0);
                bytes = zeros_;
            }
            auto st = take(bytes);
            pa_stream_drop(stream_);
            if (!st) return st;
        }
        return {};
    }

private:
    pulseConnection() = default;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::vector<std::uint8_t> zeros_;
};

// The recording loop: PCM into FFmpeg's standard input until `run` ends or the device changes.
Status copyPCM(const Ctx& run, pulseConnection& pulse, const std::string& sink, int fd) {
    const std::vector<std::uint8_t> silence(
        kFrameBytes * static_cast<std::size_t>(kRate * std::chrono::milliseconds(kSilenceChunk).count() / 1000), 0);
    auto lastData = Clock::now();
    auto nextWatch = lastData + kWatchEvery;
    bool silent = false;
    Clock::time_point nextSilence;
    for (;;) {
        if (auto e = run->err()) return *e;
        auto now = Clock::now();
        if (now >= nextWatch) {
            nextWatch = now + kWatchEvery;
            auto current = pulse.defaultSink(run);
            if (!current) {
                if (auto e = run->err()) return *e;
                return wrap("watch the default playback device: %w", current.error());
            }
            if (!current->empty() && *current != sink) {
                log::info("system audio default playback device changed; reopening capture from={} to={}",
                          quoteText(sink), quoteText(*current));
                return errDeviceChanged();
            }
        }
        if (!pulse.connected()) return Error("connection to PulseAudio lost: " + pulse.lastError());
        if (!pulse.recording()) {
            // The sink went away under the recording.
            return wrap("%w: the recorded device is gone", errDeviceChanged());
        }
        bool got = false;
        if (auto st = pulse.drain([&](std::span<const std::uint8_t> pcm) {
                got = true;
                return capture::writeAll(fd, pcm);
            });
            !st) {
            return st;
        }
        now = Clock::now();
        if (got) {
            silent = false;
            lastData = now;
        } else {
            if (!silent && now - lastData >= kSilenceAfter) {
                silent = true;
                nextSilence = now;
            }
            if (silent && now >= nextSilence) {
                if (auto st = capture::writeAll(fd, silence); !st) return st;
                nextSilence += kSilenceChunk;
                if (now - nextSilence > kSilenceBehind) nextSilence = now;
            }
        }
        if (auto st = pulse.iterate(kTick); !st) return st;
    }
}

}  // namespace

Status StreamAudio(const Ctx& ctx, const std::string& ffmpeg, const PacketCallback& onPacket) {
    if (auto e = ctx->err()) return *e;
    auto pulse = pulseConnection::Open(ctx);
    if (!pulse) return wrap("open the sound server: %w", pulse.error());
    auto sink = (*pulse)->defaultSink(ctx);
    if (!sink) return wrap("open the default playback device: %w", sink.error());
    if (sink->empty()) return Error("open the default playback device: the sound server has none");
    if (auto st = (*pulse)->record(ctx, *sink + ".monitor"); !st) {
        return wrap("start system audio playback capture: %w", st.error());
    }
    log::info("system audio playback capture opened device={} rate={} channels={} format={}", quoteText(*sink),
              kRate, kChannels, pcmFormatName(kFormat));

    capture::rtpReceiver::Options ro;
    ro.payloadType = kOpusPayloadType;
    ro.receiveBuffer = 1 << 20;
    ro.queuePackets = 256;
    auto rx = capture::rtpReceiver::Open(ro);
    if (!rx) return wrap("listen for Opus RTP: %w", rx.error());
    capture::rtpReceiver* receiver = rx->get();

    Ctx run = Context::withCancel(ctx);
    ScopeExit endRun([&] { run->cancel(); });
    capture::SpawnOptions so;
    so.pipeStdin = true;
    // FFmpeg's exit ends the reading, after what it already sent.
    so.onExit = [receiver](const capture::ExitStatus& st) {
        receiver->close(st.clean() ? Error("Opus encoder exited") : Error(st.text()));
    };
    auto spawned = capture::ChildProcess::Spawn(ffmpeg, opusEncoderArgs(kFormat, kRate, kChannels, receiver->address()),
                                                std::move(so));
    if (!spawned) return wrap("start Opus encoder: %w", spawned.error());
    capture::ChildProcess* child = spawned->get();
    ContextHook killOnEnd(run, [child] { child->kill(); });

    // The packets go out on a task of their own, so the recording never waits for the network.
    receiver->start(run);
    std::optional<Error> sendErr;
    TaskGroup sender;
    sender.start([&] {
        for (;;) {
            auto n = receiver->next();
            if (n.kind != capture::rtpReceiver::End::Packet) {
                // FFmpeg's own end is told by its exit status, not by the reading it ended.
                if (!run->done() && n.kind != capture::rtpReceiver::End::Closed) {
                    sendErr = n.err.value_or(Error("Opus RTP reading ended"));
                }
                break;
            }
            if (auto st = onPacket(n.packet); !st) {
                sendErr = wrap("deliver Opus packet: %w", st.error());
                break;
            }
        }
        run->cancel();
    });

    Status copied;
    {
        capture::pipeSignalBlock noSignal;
        copied = copyPCM(run, **pulse, *sink, child->stdinFd());
    }
    run->cancel();
    child->closeStdin();
    const auto status = child->wait();
    sender.wait();

    if (auto e = ctx->err()) return *e;
    if (!copied && copied.error().is(errDeviceChanged())) return copied;
    const std::string tail = child->stderrTrimmed();
    if (!status.clean() && status.signal == 0 && !tail.empty()) {
        return Error(fmt::format("Opus encoder: {}: {}", status.text(), tail));
    }
    if (sendErr) return *sendErr;
    if (!copied && !copied.error().is(errCanceled())) return copied;
    return Error("system audio stream ended");
}

}  // namespace corvantis::audio
