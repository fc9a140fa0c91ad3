// One connection to the PulseAudio server (also PipeWire's pulse server) with a main loop that only
// the owning thread runs: the recording of the system sound and the device operations of the
// session routing both use it. Internal to the audio package.
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::audio {

// A playback or recording device as the server names it: `id` its name, `name` its description.
struct pulseDevice {
    std::string id;
    std::string name;
    bool muted = false;
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t module = PA_INVALID_INDEX;  // the module that made it
};

// A playing stream and the sink it plays on.
struct pulseStream {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
};

inline constexpr auto kPulseTick = std::chrono::milliseconds(8);    // one poll of the main loop
inline constexpr auto kPulseSetupLimit = std::chrono::seconds(5);  // connecting and each query

inline std::string paText(int err) { return pa_strerror(err); }

using pulseClock = std::chrono::steady_clock;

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
    Status iterate(pulseClock::duration wait) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(wait, pulseClock::duration::zero()));
        if (pa_mainloop_prepare(loop_, static_cast<int>(us.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0) {
            return Error("PulseAudio main loop failed");
        }
        return {};
    }

    // Runs the loop until `done` holds, the context ends or the set-up limit passes.
    template <class F>
    Status until(const Ctx& ctx, F done) {
        const auto limit = pulseClock::now() + kPulseSetupLimit;
        while (!done()) {
            if (auto e = ctx->err()) return *e;
            if (pulseClock::now() >= limit) return Error("PulseAudio did not answer in time");
            if (auto st = iterate(kPulseTick); !st) return st;
        }
        return {};
    }

    // The default sink's name (empty when the server has none).
    Result<std::string> defaultSink(const Ctx& ctx) {
        auto info = server(ctx);
        if (!info) return info.error();
        return info->sink;
    }

    // The default source's name (empty when the server has none).
    Result<std::string> defaultSource(const Ctx& ctx) {
        auto info = server(ctx);
        if (!info) return info.error();
        return info->source;
    }
    // The server's name: "pulseaudio", or "PulseAudio (on PipeWire x.y.z)".
    Result<std::string> serverName(const Ctx& ctx) {
        auto info = server(ctx);
        if (!info) return info.error();
        return info->name;
    }

    // Starts playing into `sink` in `spec`, keeping about `target` queued on the server and starting
    // once `start` is there. Like the recording, it is not moved when its device goes away: it fails.
    Status play(const Ctx& ctx, const std::string& sink, const pa_sample_spec& spec, std::chrono::microseconds target,
                std::chrono::microseconds start) {
        pa_buffer_attr attr{};
        attr.maxlength = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(target.count(), &spec));
        attr.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(start.count(), &spec));
        return openStream(ctx, "remote microphone", spec, [&](pa_stream_flags_t flags) {
            return pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr);
        });
    }
    // Bytes the playback takes now without growing its queue beyond the target.
    [[nodiscard]] std::size_t writable() const {
        const std::size_t n = pa_stream_writable_size(stream_);
        return n == static_cast<std::size_t>(-1) ? 0 : n;
    }
    Status write(std::span<const std::uint8_t> bytes) {
        if (pa_stream_write(stream_, bytes.data(), bytes.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return Error(lastError());
        }
        return {};
    }

    // Starts recording `source` in `spec`, handed over in fragments of `fragment`. It is not moved
    // to another device when its own goes away: it fails, and the capture is opened again.
    Status record(const Ctx& ctx, const std::string& source, const pa_sample_spec& spec,
                  std::chrono::microseconds fragment) {
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment.count(), &spec));
        return openStream(ctx, "system sound", spec, [&](pa_stream_flags_t flags) {
            return pa_stream_connect_record(stream_, source.c_str(), &attr, flags);
        });
    }

    [[nodiscard]] bool connected() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
    [[nodiscard]] bool recording() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }
    [[nodiscard]] bool playing() const { return recording(); }
    [[nodiscard]] std::string lastError() const { return paText(pa_context_errno(ctx_)); }

private:
    // Makes the one stream of this connection and waits until it is ready; `connect` gets the
    // flags every stream here uses.
    template <class F>
    Status openStream(const Ctx& ctx, const char* name, const pa_sample_spec& spec, F connect) {
        stream_ = pa_stream_new(ctx_, name, &spec, nullptr);
        if (!stream_) return Error(paText(pa_context_errno(ctx_)));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (connect(flags) < 0) return Error(paText(pa_context_errno(ctx_)));
        auto st = until(ctx, [&] {
            const auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!st) return st;
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Error(paText(pa_context_errno(ctx_)));
        return {};
    }

public:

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

    // The playback devices (sinks) or the recording devices (sources, monitors left out).
    Result<std::vector<pulseDevice>> sinks(const Ctx& ctx) {
        listing l;
        return list(ctx, l, pa_context_get_sink_info_list(ctx_, &collect<pa_sink_info>, &l));
    }
    Result<std::vector<pulseDevice>> sources(const Ctx& ctx) {
        listing l;
        return list(ctx, l, pa_context_get_source_info_list(ctx_, &collect<pa_source_info>, &l));
    }
    Status setDefaultSink(const Ctx& ctx, const std::string& sink) {
        answer a;
        return succeed(ctx, a, pa_context_set_default_sink(ctx_, sink.c_str(), &answer::callback, &a));
    }
    Status setDefaultSource(const Ctx& ctx, const std::string& source) {
        answer a;
        return succeed(ctx, a, pa_context_set_default_source(ctx_, source.c_str(), &answer::callback, &a));
    }
    Status setSinkMute(const Ctx& ctx, const std::string& sink, bool mute) {
        answer a;
        return succeed(ctx, a, pa_context_set_sink_mute_by_name(ctx_, sink.c_str(), mute ? 1 : 0, &answer::callback, &a));
    }
    Result<std::vector<pulseStream>> streams(const Ctx& ctx) {
        struct found {
            bool done = false;
            std::vector<pulseStream> streams;
        } f;
        pa_operation* op = pa_context_get_sink_input_info_list(
            ctx_,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* user) {
                auto* out = static_cast<found*>(user);
                if (eol != 0 || !i) {
                    out->done = true;
                    return;
                }
                out->streams.push_back({i->index, i->sink});
            },
            &f);
        if (auto st = await(ctx, op, [&] { return f.done; }); !st) return st.error();
        return std::move(f.streams);
    }
    Status moveStream(const Ctx& ctx, std::uint32_t stream, const std::string& sink) {
        answer a;
        return succeed(ctx, a, pa_context_move_sink_input_by_name(ctx_, stream, sink.c_str(), &answer::callback, &a));
    }
    Result<std::uint32_t> loadModule(const Ctx& ctx, const std::string& name, const std::string& args) {
        struct loaded {
            bool done = false;
            std::uint32_t index = PA_INVALID_INDEX;
        } l;
        pa_operation* op = pa_context_load_module(
            ctx_, name.c_str(), args.c_str(),
            [](pa_context*, std::uint32_t index, void* user) {
                auto* out = static_cast<loaded*>(user);
                out->index = index;
                out->done = true;
            },
            &l);
        if (auto st = await(ctx, op, [&] { return l.done; }); !st) return st.error();
        if (l.index == PA_INVALID_INDEX) return Error(lastError());
        return l.index;
    }
    Status unloadModule(const Ctx& ctx, std::uint32_t index) {
        answer a;
        return succeed(ctx, a, pa_context_unload_module(ctx_, index, &answer::callback, &a));
    }

private:
    struct serverInfo {
        bool done = false;
        std::string name, sink, source;
    };
    Result<serverInfo> server(const Ctx& ctx) {
        serverInfo a;
        pa_operation* op = pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* i, void* user) {
                auto* out = static_cast<serverInfo*>(user);
                if (i && i->server_name) out->name = i->server_name;
                if (i && i->default_sink_name) out->sink = i->default_sink_name;
                if (i && i->default_source_name) out->source = i->default_source_name;
                out->done = true;
            },
            &a);
        if (auto st = await(ctx, op, [&] { return a.done; }); !st) return st.error();
        return a;
    }
    struct listing {
        bool done = false;
        std::vector<pulseDevice> devices;
    };
    template <class Info>
    static void collect(pa_context*, const Info* i, int eol, void* user) {
        auto* out = static_cast<listing*>(user);
        if (eol != 0 || !i) {
            out->done = true;
            return;
        }
        if constexpr (std::is_same_v<Info, pa_source_info>) {
            if (i->monitor_of_sink != PA_INVALID_INDEX) return;
        }
        out->devices.push_back(
            {i->name ? i->name : "", i->description ? i->description : "", i->mute != 0, i->index, i->owner_module});
    }
    struct answer {
        bool done = false;
        bool ok = false;
        static void callback(pa_context*, int success, void* user) {
            auto* a = static_cast<answer*>(user);
            a->ok = success != 0;
            a->done = true;
        }
    };
    // Waits for `op`; its callback (which refers to the caller's record) never runs afterwards.
    template <class F>
    Status await(const Ctx& ctx, pa_operation* op, F done) {
        if (!op) return Error(lastError());
        auto st = until(ctx, [&] { return done() || !connected(); });
        pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!st) return st;
        if (!done()) return Error(lastError());
        return {};
    }
    Result<std::vector<pulseDevice>> list(const Ctx& ctx, listing& l, pa_operation* op) {
        if (auto st = await(ctx, op, [&] { return l.done; }); !st) return st.error();
        return std::move(l.devices);
    }
    Status succeed(const Ctx& ctx, answer& a, pa_operation* op) {
        if (auto st = await(ctx, op, [&] { return a.done; }); !st) return st;
        if (!a.ok) return Error(lastError());
        return {};
    }

    pulseConnection() = default;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::vector<std::uint8_t> zeros_;
};

}  // namespace corvantis::audio
