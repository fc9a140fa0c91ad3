#include <future>

#include <boost/asio/post.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "pairing/invite.hpp"
#include "rtc/detail/api_impl.hpp"
#include "rtc/detail/peer_connection_impl.hpp"

namespace corvantis::rtc {

std::string_view toString(ConnectionState s) {
    switch (s) {
    case ConnectionState::New: return "new";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
    }
    return "unknown";
}

Api::Impl::~Impl() {
    std::lock_guard jl(joinMu);
    if (thread.joinable()) {
        // The network thread holds a reference until its loop has ended; when it drops the last
        // one this destructor runs on it and cannot join itself, so the thread is handed on.
        if (onNetworkThread()) {
            joinLater(std::move(thread));
        } else {
            thread.join();
        }
    }
}

void Api::Impl::run(const std::function<void()>& fn) {
    if (onNetworkThread()) {
        fn();
        return;
    }
    std::unique_lock lk(stateMu);
    if (stopped) {
        drainedCv.wait(lk, [&] { return drained; });
        fn();  // under stateMu: one caller at a time, as on the network thread
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    boost::asio::post(io, [fn, done] {
        fn();
        done->set_value();
    });
    lk.unlock();
    fut.wait();
}

void Api::Impl::post(std::function<void()> fn) {
    std::lock_guard lk(stateMu);
    if (stopped) return;
    boost::asio::post(io, std::move(fn));
}

void Api::Impl::shutdown() {
    // Network thread. No lock is held while peer connections close: their state callbacks may
    // call into this Api again.
    auto list = std::move(peers);
    peers.clear();
    for (auto& w : list) {
        if (auto pc = w.lock()) pc->closeOnNetwork();
    }
    if (mux) mux->close();
    std::lock_guard lk(stateMu);
    // Work queued before this point still runs on the network thread (the loop drains its queue
    // before it ends); work offered later runs on the caller's thread.
    stopped = true;
    work.reset();
}

Api::Api(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Api::~Api() { close(); }

Result<std::shared_ptr<Api>> Api::New(int udpFd, net::Ipv4 listen, Settings settings) {
    auto impl = std::make_shared<Impl>();
    auto mux = UdpMux::New(impl->io, udpFd);
    if (!mux) return mux.error();
    impl->mux = std::move(*mux);
    const net::Endpoint local = impl->mux->local();
    // The socket must really be bound to the listen address: our one candidate names it.
    if (local.address != listen) {
        return Error(fmt::format("udp socket is bound to {}, not to the listen address", local.text()));
    }
    impl->address = listen;
    impl->port = local.port;
    if (!settings.acceptRemote) {
        const bool loopback = net::isLoopback(listen);
        settings.acceptRemote = [loopback](const net::Ipv4& a) {
            return net::isLocal(a) && net::isLoopback(a) == loopback;
        };
    }
    impl->settings = std::move(settings);
    impl->work.emplace(impl->io.get_executor());
    impl->mux->start();

    std::promise<std::thread::id> started;
    auto id = started.get_future();
    impl->thread = std::thread([self = impl, &started]() mutable {
        started.set_value(std::this_thread::get_id());
        self->io.run();
        {
            std::lock_guard lk(self->stateMu);
            self->drained = true;
        }
        self->drainedCv.notify_all();
        self.reset();  // may be the last reference: ~Impl then detaches this thread
    });
    impl->threadId = id.get();
    log::info("[rtc] webrtc transport on udp {}", local.text());
    return std::shared_ptr<Api>(new Api(std::move(impl)));
}

net::Ipv4 Api::address() const { return impl_->address; }
std::uint16_t Api::port() const { return impl_->port; }
const Settings& Api::settings() const { return impl_->settings; }
bool Api::onNetworkThread() const { return impl_->onNetworkThread(); }

void Api::close() {
    Impl& i = *impl_;
    bool first = false;
    {
        std::lock_guard lk(i.stateMu);
        if (!i.closing) {
            i.closing = true;
            first = true;
        }
    }
    if (first) {
        if (i.onNetworkThread()) {
            i.shutdown();
        } else {
            boost::asio::post(i.io, [self = impl_] { self->shutdown(); });
        }
    }
    if (i.onNetworkThread()) return;
    std::unique_lock lk(i.stateMu);
    i.drainedCv.wait(lk, [&] { return i.drained; });
    lk.unlock();
    std::lock_guard jl(i.joinMu);
    if (i.thread.joinable()) i.thread.join();
}

}  // namespace corvantis::rtc
