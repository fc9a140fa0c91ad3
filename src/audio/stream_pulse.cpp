// Linux backend of the system sound capture: PulseAudio (also PipeWire's pulse server) through
// libpulse. The default sink's monitor is recorded in 10 ms fragments on the capture's own thread
// with a private main loop that is polled every 8 ms, so nothing blocks beyond one tick and the
// cancellation, the device watch and the silence filler all run between two polls. PulseAudio
// converts to the format we ask for, so FFmpeg always reads 48 kHz stereo floats and need not
// resample.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audio/audio.hpp"
#include "audio/pulse_connection.hpp"
#include "audio/routing.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "capture/process.hpp"
#include "capture/rtp_receiver.hpp"

namespace corvantis::audio {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = kPulseTick;      // the poll period of the recording
constexpr auto kWatchEvery = 1s;        // how often the default device is compared
constexpr auto kSilenceAfter = 50ms;    // no data this long: feed silence in real time
constexpr auto kSilenceChunk = 20ms;
constexpr auto kSilenceBehind = 100ms;  // further behind than this: restart the pacing from now
constexpr auto kFragment = 10ms;        // what the server hands over at a time
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr pcmFormat kFormat = pcmFormat::f32le;
constexpr std::size_t kFrameBytes = 4 * kChannels;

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
    // During a session the cable never carries the system sound: it would reach the microphone.
    if (SessionAudioActive()) (void)EnsurePlaybackOffCable();
    auto pulse = pulseConnection::Open(ctx);
    if (!pulse) return wrap("open the sound server: %w", pulse.error());
    auto sink = (*pulse)->defaultSink(ctx);
    if (!sink) return wrap("open the default playback device: %w", sink.error());
    if (sink->empty()) return Error("open the default playback device: the sound server has none");
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    if (auto st = (*pulse)->record(ctx, *sink + ".monitor", spec, kFragment); !st) {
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
