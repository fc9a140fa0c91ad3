// Inside of Api: the network thread, its io_context and the UDP mux. Private to the rtc package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/peer_connection.hpp"
#include "rtc/detail/udp_mux.hpp"

namespace corvantis::rtc {

struct Api::Impl : std::enable_shared_from_this<Api::Impl> {
    Settings settings;
    net::Ipv4 address{};
    std::uint16_t port = 0;

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::mutex joinMu;
    std::thread thread;
    std::thread::id threadId;
    std::unique_ptr<UdpMux> mux;

    // Peer connections made from this Api, for close(); network thread only.
    std::vector<std::weak_ptr<PeerConnection::Impl>> peers;

    std::mutex stateMu;
    std::condition_variable drainedCv;
    std::atomic<bool> closing{false};  // close() was called
    bool stopped = false;   // the last handler ran: later work runs on the caller's thread
    bool drained = false;   // the network thread has left its loop

    ~Impl();

    [[nodiscard]] bool onNetworkThread() const { return std::this_thread::get_id() == threadId; }

    // Runs `fn` on the network thread and waits for it; inline when already there, and on the
    // caller's thread (serialised) once the network thread has ended.
    void run(const std::function<void()>& fn);
    // Queues `fn` for the network thread; dropped once the Api is closed.
    void post(std::function<void()> fn);

    void shutdown();  // network thread: closes every peer connection and the socket
};

}  // namespace corvantis::rtc
