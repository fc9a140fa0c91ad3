// Linux backend of the virtual microphone: FFmpeg decodes the viewer's Opus (RTP on a loopback
// port, described to it by an SDP on standard input) into 48 kHz stereo PCM on standard output; a
// PulseAudio playback stream on the cable's sink plays it with about 60 ms queued. FFmpeg is the
// decoder because it already is the program's media engine (no second codec library to ship);
// PulseAudio converts to the sink's own format, so the decoder never resamples.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/mic.hpp"
#include "audio/pulse_connection.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "capture/process.hpp"

namespace corvantis::audio {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr pcmFormat kFormat = pcmFormat::s16le;
constexpr std::size_t kFrameBytes = 2 * kChannels;
constexpr std::size_t kChunkBytes = kFrameBytes * (kRate / 100);  // 10 ms
constexpr auto kQueued = 60ms;       // the cable's playback buffer
constexpr auto kStartAfter = 20ms;   // playback starts once this much is queued
constexpr auto kFullWait = 4ms;      // a full buffer is looked at again after this
constexpr int kFullLooks = 7;        // ... and the chunk dropped on the seventh full look
constexpr auto kPoll = 10ms;

std::string sysText(int err) { return std::strerror(err); }

// A UDP socket on 127.0.0.1 with a system-chosen port; -1 on failure.
int bindLoopback(std::uint16_t port, std::uint16_t* bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (bound) *bound = ntohs(a.sin_port);
    return fd;
}

// A port for the decoder whose neighbour (FFmpeg's RTCP port) is free too. Both are released
// before FFmpeg binds them; another program may take them in between, and then the decoder fails
// at once and the session starts the sink again on other ports.
Result<std::uint16_t> reserveDecoderPort() {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint16_t port = 0;
        const int fd = bindLoopback(0, &port);
        if (fd < 0) return Error(sysText(errno));
        if (port % 2 != 0 || port == 65534) {
            ::close(fd);
            continue;
        }
        const int rtcp = bindLoopback(static_cast<std::uint16_t>(port + 1), nullptr);
        ::close(fd);
        if (rtcp < 0) continue;
        ::close(rtcp);
        return port;
    }
    return Error("no free pair of loopback ports");
}

class MicSink final : public VoiceSink {
public:
    MicSink(Ctx parent, VirtualMicInfo info, int udp, std::uint16_t port, std::string ffmpeg,
            std::function<void()> onFeedback)
        : info_(std::move(info)),
          ctx_(Context::withCancel(parent)),
          done_(Context::withCancel(Context::background())),
          udp_(udp),
          ffmpeg_(std::move(ffmpeg)),
          onFeedback_(std::move(onFeedback)) {
        target_.sin_family = AF_INET;
        target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target_.sin_port = htons(port);
        port_ = port;
    }
    ~MicSink() override { Close(); }

    // Runs the sink on its own thread; returns the set-up's result.
    Status start() {
        std::promise<Status> ready;
        auto readyResult = ready.get_future();
        thread_ = std::thread([this, r = std::move(ready)]() mutable { run(r); });
        return readyResult.get();
    }

    Status WriteRTP(std::span<const std::uint8_t> packet) override {
        if (packet.size() < 12 || (packet[0] & 0xC0) != 0x80) return {};
        std::lock_guard lk(rtpMu_);
        if (udp_ < 0 || done_->done()) return Error("io: read/write on closed pipe");
        copy_.assign(packet.begin(), packet.end());
        copy_[1] = static_cast<std::uint8_t>((copy_[1] & 0x80) | kOpusPayloadType);
        normalizer_.apply(copy_, Clock::now());
        if (::sendto(udp_, copy_.data(), copy_.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target_),
                     sizeof target_) < 0) {
            return Error("send to the mic decoder: " + sysText(errno));
        }
        return {};
    }

    void Close() override {
        std::call_once(closeOnce_, [this] {
            ctx_->cancel();
            {
                std::lock_guard lk(rtpMu_);
                if (udp_ >= 0) ::close(udp_);
                udp_ = -1;
            }
            if (thread_.joinable()) thread_.join();
            done_->cancel();
        });
    }

    [[nodiscard]] Ctx Done() const override { return done_; }

private:
    void run(std::promise<Status>& ready) {
        bool told = false;
        const std::function<void(Status)> tell = [&](Status st) {
            if (told) return;
            told = true;
            ready.set_value(std::move(st));
        };
        play(tell);
        tell(Error("virtual mic stopped before it played"));
        // Done also fires for a sink that ended by itself, before anyone closes it.
        done_->cancel();
    }

    // Every failure before the sink plays goes to `tell`; then `tell` gets success and the sink
    // plays until it ends.
    void play(const std::function<void(Status)>& tell) {
        const auto fail = [&](Status st) { tell(std::move(st)); };
        auto pulse = pulseConnection::Open(ctx_);
        if (!pulse) return fail(wrap("open the sound server: %w", pulse.error()));
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};

        capture::SpawnOptions so;
        so.pipeStdin = true;
        so.pipeStdout = true;
        auto spawned = capture::ChildProcess::Spawn(ffmpeg_, micDecoderArgs(kFormat, kRate, kChannels), std::move(so));
        if (!spawned) return fail(wrap("start Opus mic decoder: %w", spawned.error()));
        capture::ChildProcess* decoder = spawned->get();
        ContextHook killOnEnd(ctx_, [decoder] { decoder->kill(); });
        ScopeExit stopDecoder([decoder] {
            decoder->kill();
            (void)decoder->wait();
        });
        {
            capture::pipeSignalBlock noSignal;
            const std::string sdp = micDecoderSDP(port_);
            auto st = capture::writeAll(decoder->stdinFd(), {reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size()});
            decoder->closeStdin();
            if (!st) return fail(wrap("write mic SDP: %w", st.error()));
        }

        if (auto st = (*pulse)->play(ctx_, info_.RenderID, spec, kQueued, kStartAfter); !st) {
            return fail(wrap("start virtual mic cable playback: %w", st.error()));
        }
        std::function<void()> restoreMic = sessionRouting().useMicrophone(info_.CaptureID);
        ScopeExit giveBack([&] {
            if (restoreMic) restoreMic();
        });

        tell(Status{});
        pipeLoop(**pulse, *decoder);
    }

    // Reads the decoder's PCM and plays it until the sink is cancelled or something ends.
    void pipeLoop(pulseConnection& pulse, capture::ChildProcess& decoder) {
        std::vector<std::uint8_t> buf;
        buf.reserve(kChunkBytes * 2);
        std::uint8_t in[kChunkBytes];
        howlingWatch howl;
        bool muted = false;
        const int fd = decoder.stdoutFd();
        while (!ctx_->done()) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(kPoll.count()));
            if (r < 0 && errno != EINTR) {
                log::warn("virtual mic decoder stream ended err={}", quoteText(sysText(errno)));
                return;
            }
            if (auto st = pulse.iterate(0ms); !st || !pulse.connected()) {
                if (!ctx_->done()) log::warn("virtual mic render failed err={}", quoteText(pulse.lastError()));
                return;
            }
            if (r <= 0) continue;
            const ssize_t n = ::read(fd, in, sizeof in);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                if (!ctx_->done()) {
                    log::warn("virtual mic decoder stream ended err={} stderr={}",
                              quoteText(n == 0 ? "EOF" : sysText(errno)), quoteText(decoder.stderrTrimmed()));
                }
                return;
            }
            buf.insert(buf.end(), in, in + n);
            std::size_t whole = buf.size() / kChunkBytes * kChunkBytes;
            for (std::size_t off = 0; off < whole; off += kChunkBytes) {
                if (muted) continue;
                const std::span<const std::uint8_t> chunk(buf.data() + off, kChunkBytes);
                if (howl.add(pcmRMS(chunk, kFormat))) {
                    log::warn("howling detected in remote microphone; muting virtual mic mic={}",
                              quoteText(info_.CaptureName));
                    muted = true;
                    if (onFeedback_) onFeedback_();
                    continue;
                }
                if (auto st = render(pulse, chunk); !st) {
                    if (!ctx_->done()) log::warn("virtual mic render failed err={}", quoteText(st.error().text()));
                    return;
                }
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }

    // Queues one chunk, waiting briefly while the buffer is full; a chunk that still does not fit
    // is dropped, so that delay does not pile up.
    Status render(pulseConnection& pulse, std::span<const std::uint8_t> chunk) {
        int fullLooks = 0;
        while (!chunk.empty()) {
            if (auto e = ctx_->err()) return *e;
            if (!pulse.playing()) return Error("the cable's playback ended: " + pulse.lastError());
            const std::size_t room = pulse.writable() / kFrameBytes * kFrameBytes;
            if (room == 0) {
                if (++fullLooks >= kFullLooks) return {};
                if (auto st = pulse.iterate(kFullWait); !st) return st;
                continue;
            }
            const std::size_t n = std::min(room, chunk.size());
            if (auto st = pulse.write(chunk.first(n)); !st) return st;
            chunk = chunk.subspan(n);
            fullLooks = 0;
        }
        return {};
    }

    VirtualMicInfo info_;
    Ctx ctx_;
    Ctx done_;
    std::mutex rtpMu_;
    int udp_ = -1;
    sockaddr_in target_{};
    std::uint16_t port_ = 0;
    rtpNormalizer normalizer_;
    std::vector<std::uint8_t> copy_;
    std::string ffmpeg_;
    std::function<void()> onFeedback_;
    std::once_flag closeOnce_;
    std::thread thread_;
};

}  // namespace

std::string cableDefaultProblem(bool autoSwitchFailed, const VirtualMicInfo& info) {
    if (autoSwitchFailed) {
        return fmt::format(
            "本机的默认播放设备是「{}」，与虚拟麦克风是同一条线，且自动切换默认播放设备未生效，请在 Windows "
            "声音设置中将默认播放设备改为扬声器或耳机后重试。",
            info.RenderName);
    }
    return fmt::format(
        "本机的默认播放设备是「{}」，与虚拟麦克风是同一条线，且没有其他可用的播放设备来转发本机声音，暂无法同时使用语音输入。",
        info.RenderName);
}

MicStatusInfo MicStatus() {
    const auto p = sessionRouting().probeMic();
    if (!p.cable) return {};
    if (!p.cableIsDefaultPlayback || p.otherSinkExists) return {p.cable->Name, ""};
    return {p.cable->Name, cableDefaultProblem(false, *p.cable)};
}

Result<std::shared_ptr<VoiceSink>> StartMicSink(const Ctx& ctx, const std::string& ffmpeg,
                                                std::function<void()> onFeedback) {
    if (auto e = ctx->err()) return *e;
    auto probe = sessionRouting().probeMic();
    if (!probe.cable) return Error(std::string(kNoCableText));
    if (probe.cableIsDefaultPlayback && probe.otherSinkExists) {
        (void)EnsurePlaybackOffCable();
        probe = sessionRouting().probeMic();
        if (!probe.cable) return Error(std::string(kNoCableText));
    }
    if (probe.cableIsDefaultPlayback) return Error(cableDefaultProblem(probe.otherSinkExists, *probe.cable));

    auto port = reserveDecoderPort();
    if (!port) return wrap("allocate mic RTP port: %w", port.error());
    const int udp = bindLoopback(0, nullptr);
    if (udp < 0) return Error("open mic RTP sender: " + sysText(errno));
    auto sink = std::make_shared<MicSink>(ctx, *probe.cable, udp, *port, ffmpeg, std::move(onFeedback));
    if (auto st = sink->start(); !st) {
        sink->Close();
        return st.error();
    }
    return std::shared_ptr<VoiceSink>(std::move(sink));
}

void rtpNormalizer::apply(std::span<std::uint8_t> packet, std::chrono::steady_clock::time_point now) {
    std::uint8_t* p = packet.data();
    const std::uint32_t ssrc = (static_cast<std::uint32_t>(p[8]) << 24) | (static_cast<std::uint32_t>(p[9]) << 16) |
                               (static_cast<std::uint32_t>(p[10]) << 8) | p[11];
    if (!init_) {
        init_ = true;
        fixedSSRC_ = lastInSSRC_ = ssrc;
    } else if (ssrc != lastInSSRC_) {
        // The viewer restarted its sender: continue after the last packet, by the real pause.
        lastInSSRC_ = ssrc;
        source_ = sourceClock{};
    }
    retime(out_, source_, packet, now);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(fixedSSRC_ >> (24 - 8 * i));
}

bool howlingWatch::add(double rms) {
    const bool loud = rms >= kLoudRMS;
    if (ring_[next_]) --loud_;
    ring_[next_] = loud;
    if (loud) ++loud_;
    next_ = (next_ + 1) % kHowlWindow;
    if (tripped_ || loud_ < kHowlLoud) return false;
    tripped_ = true;
    return true;
}

std::string micDecoderSDP(int port) {
    return fmt::format(
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=tavimor-mic\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio {} RTP/AVP {}\r\n"
        "a=rtpmap:{} opus/48000/2\r\n",
        port, kOpusPayloadType, kOpusPayloadType);
}

std::vector<std::string> micDecoderArgs(pcmFormat format, int rate, int channels) {
    return {"-hide_banner", "-loglevel", "warning", "-protocol_whitelist", "pipe,udp,rtp",
            // No probing and no input buffering: the first packet plays at once.
            "-fflags", "nobuffer", "-flags", "low_delay", "-probesize", "32", "-analyzeduration", "0",
            "-f", "sdp", "-i", "pipe:0",
            "-ar", std::to_string(rate), "-ac", std::to_string(channels), "-flush_packets", "1",
            "-f", std::string(pcmFormatName(format)), "pipe:1"};
}

}  // namespace corvantis::audio
