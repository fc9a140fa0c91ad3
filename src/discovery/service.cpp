// The discovery service: one task announces on every subnet every 2 s and expires old devices,
// one receives and records announcements; the mutex guards the device table and subnet list only.
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "discovery/discovery.hpp"
#include "discovery/socket.hpp"

namespace corvantis::discovery {

Result<Announcing> announcingFor(const Own& own) {
    const auto endpoint = net::parseEndpoint(own.address);
    if (!endpoint) return Error(std::string(kBadOwnAddressText));
    auto fingerprint = normalFingerprint(own.fingerprint);
    if (!validDeviceName(own.name) || !fingerprint) return Error(std::string(kBadOwnIdentityText));
    Announcing out;
    out.announcement.name = trimSpace(own.name);
    out.announcement.fingerprint = *fingerprint;
    out.announcement.port = endpoint->port;
    out.address = endpoint->address;
    return out;
}

Result<std::shared_ptr<Service>> start(const Ctx& ctx, std::uint16_t port, const Own& own) {
    if (auto err = ctx->err()) return *err;
    auto announcing = announcingFor(own);
    if (!announcing) return announcing.error();

    auto socket = detail::listener::open(port);
    if (!socket) return wrap(fmt::format("listen for LAN discovery on UDP port {}: %w", port), socket.error());

    auto service = std::make_shared<Service>(Service::Private{}, Context::withCancel(ctx), std::move(*socket), port);
    service->subnets_ = localSubnets();
    service->task_ = std::thread([s = service.get(), a = std::move(*announcing)] { s->run(a.announcement, a.address); });
    return service;
}

Service::Service(Private, Ctx ctx, std::unique_ptr<detail::listener> socket, std::uint16_t port)
    : socket_(std::move(socket)), ctx_(std::move(ctx)), port_(port) {}

Service::~Service() { Close(); }

void Service::Close() {
    ctx_->cancel();
    std::lock_guard lk(closeMu_);
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

std::vector<Device> Service::Devices() {
    std::vector<Device> out;
    {
        std::lock_guard lk(mu_);
        out = devices_.current(Clock::now());
    }
    sortDevices(out);
    return out;
}

void Service::run(Announcement announcement, Ipv4 ownAddress) {
    // The receiver ends when the socket is interrupted (below) or fails; a failure ends the service.
    std::thread receiver([this, fp = announcement.fingerprint] { receive(fp); });
    const auto wakeOnCancel = ctx_->onDone([this] { socket_->interrupt(); });

    auto next = Clock::now();
    while (!ctx_->done()) {
        std::vector<Subnet> subnets;
        {
            std::lock_guard lk(mu_);
            subnets = subnets_;
        }
        for (const auto& s : subnets) {
            if (ctx_->done()) break;
            if (ownAddress != Ipv4{} && ownAddress != s.local) continue;
            announcement.mac = s.mac;
            const std::string wire = encodeAnnouncement(announcement);
            if (wire.size() > kMaxDatagram) continue;
            // A failed broadcast is tried again on the next tick.
            (void)detail::sendFrom(s.local, s.broadcast, port_, asBytes(wire));
        }
        next += kAnnounceEvery;
        if (ctx_->waitUntil(next)) break;
        auto fresh = localSubnets();
        std::lock_guard lk(mu_);
        subnets_ = std::move(fresh);
        devices_.expire(Clock::now());
    }

    ctx_->removeCallback(wakeOnCancel);
    socket_->interrupt();
    receiver.join();
    std::lock_guard lk(mu_);
    devices_.clear();
}

void Service::receive(std::string ownFingerprint) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        auto got = socket_->receive(buffer);
        if (!got) {
            log::warn("[discovery] listening socket failed: {}", got.error().text());
            ctx_->cancel();
            return;
        }
        if (!*got) return;
        const auto& d = **got;
        if (d.size > buffer.size()) continue;
        auto device = decodeAnnouncement(
            std::string_view(reinterpret_cast<const char*>(buffer.data()), d.size), d.sender, ownFingerprint);
        if (!device) continue;
        std::lock_guard lk(mu_);
        devices_.record(*device, d.sender, subnets_, Clock::now());
    }
}

}  // namespace corvantis::discovery
