#include "rtc/detail/sctp_transport.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace corvantis::rtc {

struct SctpTransport::Core {
    std::uintptr_t id = 0;  // our AF_CONN address: a number, never a pointer to this object
    std::size_t maxMessageSize = 65536;
    std::uint16_t localPort = 5000, remotePort = 5000;
    // Set once in New, cleared by close. Calls into usrsctp hold the shared side, close holds the
    // exclusive side, so no call runs on a socket that close() has freed. Callbacks never take it.
    std::shared_mutex sockMu;
    struct socket* sock = nullptr;

    std::mutex cbMu;  // held while a callback runs; close() takes it to stop them
    Callbacks cb;
    bool stopped = false;
    bool closedReported = false;
    std::atomic<bool> up{false};

    // Partial deliveries of one message per stream (usrsctp hands over big messages in pieces).
    struct Partial {
        std::vector<std::uint8_t> data;
        std::uint32_t ppid = 0;
        bool oversized = false;
    };
    std::map<std::uint16_t, Partial> partial;
};

namespace {

std::mutex registryMu;
std::unordered_map<std::uintptr_t, std::shared_ptr<SctpTransport::Core>> registry;
std::uintptr_t nextId = 1;

std::shared_ptr<SctpTransport::Core> lookup(std::uintptr_t id) {
    std::lock_guard lk(registryMu);
    auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
}

int onOutgoing(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    auto core = lookup(reinterpret_cast<std::uintptr_t>(addr));
    if (!core) return -1;
    std::lock_guard lk(core->cbMu);
    if (core->stopped || !core->cb.send) return -1;
    core->cb.send({static_cast<const std::uint8_t*>(buffer), length});
    return 0;
}

void initLibrary() {
    // usrsctp is process-wide state with its own timer thread. It stays up for the life of the
    // process: several peer connections come and go, and usrsctp_finish cannot be undone safely.
    static std::once_flag once;
    std::call_once(once, [] {
        usrsctp_init(0, onOutgoing, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_pr_enable(1);  // partial reliability (unordered, maxRetransmits 0)
        usrsctp_sysctl_set_sctp_reconfig_enable(1);  // stream reset closes data channels
        usrsctp_sysctl_set_sctp_asconf_enable(0);
        usrsctp_sysctl_set_sctp_auth_enable(0);
        // A 200 ms delayed SACK stalls request/response traffic on the control channel.
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
        usrsctp_sysctl_set_sctp_blackhole(2);
    });
}

void reportClosed(SctpTransport::Core& c, const std::string& reason) {
    // Caller holds cbMu.
    if (c.closedReported || c.stopped) return;
    c.closedReported = true;
    c.up = false;
    if (c.cb.onClosed) c.cb.onClosed(reason);
}

void handleNotification(SctpTransport::Core& c, const std::uint8_t* data, std::size_t len) {
    // Caller holds cbMu.
    sctp_notification n;
    if (len < sizeof n.sn_header) return;
    std::memset(&n, 0, sizeof n);
    std::memcpy(&n, data, std::min(len, sizeof n));
    switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
            if (!c.up.exchange(true) && !c.stopped && c.cb.onConnected) c.cb.onConnected();
            break;
        case SCTP_COMM_LOST:
            reportClosed(c, "sctp association lost");
            break;
        case SCTP_SHUTDOWN_COMP:
            reportClosed(c, "sctp association shut down");
            break;
        case SCTP_CANT_STR_ASSOC:
            reportClosed(c, "sctp association could not start");
            break;
        default:
            break;
        }
        break;
    case SCTP_SHUTDOWN_EVENT:
        reportClosed(c, "sctp peer shut down");
        break;
    case SCTP_STREAM_RESET_EVENT: {
        const auto& ev = n.sn_strreset_event;
        if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
        if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
        std::size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
        std::size_t total = std::min<std::size_t>(len, ev.strreset_length);
        if (total < header) break;
        std::size_t count = (total - header) / sizeof(std::uint16_t);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t sid;
            std::memcpy(&sid, data + header + i * sizeof sid, sizeof sid);
            c.partial.erase(sid);
            if (!c.stopped && c.cb.onStreamReset) c.cb.onStreamReset(sid);
        }
        break;
    }
    default:
        break;
    }
}

int onReceive(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo rcv, int flags,
              void* ulp) {
    // usrsctp allocated `data`; whoever receives it frees it.
    struct FreeData {
        void* p;
        ~FreeData() { std::free(p); }
    } owned{data};
    auto core = lookup(reinterpret_cast<std::uintptr_t>(ulp));
    if (!core) return 1;
    std::lock_guard lk(core->cbMu);
    if (core->stopped) return 1;
    if (!data) {
        reportClosed(*core, "sctp association ended");
        return 1;
    }
    auto* bytes = static_cast<const std::uint8_t*>(data);
    if (flags & MSG_NOTIFICATION) {
        handleNotification(*core, bytes, len);
        return 1;
    }
    auto& part = core->partial[rcv.rcv_sid];
    if (part.data.empty() && !part.oversized) part.ppid = ntohl(rcv.rcv_ppid);
    if (!part.oversized && part.data.size() + len > core->maxMessageSize) {
        part.oversized = true;
        part.data.clear();
        part.data.shrink_to_fit();
    }
    if (!part.oversized) part.data.insert(part.data.end(), bytes, bytes + len);
    if (flags & MSG_EOR) {
        if (part.oversized) {
            log::warn("[rtc] dropped an sctp message above {} bytes on stream {}", core->maxMessageSize,
                      rcv.rcv_sid);
        } else if (core->cb.onMessage) {
            core->cb.onMessage(rcv.rcv_sid, part.ppid, part.data);
        }
        core->partial.erase(rcv.rcv_sid);
    }
    return 1;
}

template <class T>
bool setOpt(struct socket* s, int level, int name, const T& value) {
    return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

sockaddr_conn connAddress(std::uintptr_t id, std::uint16_t port) {
    sockaddr_conn a;
    std::memset(&a, 0, sizeof a);
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = reinterpret_cast<void*>(id);
    return a;
}

}  // namespace

SctpTransport::SctpTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SctpTransport::~SctpTransport() { close(); }

Result<std::unique_ptr<SctpTransport>> SctpTransport::New(Callbacks callbacks, std::size_t maxMessageSize,
                                                          std::uint16_t localPort, std::uint16_t remotePort) {
    initLibrary();
    auto core = std::make_shared<Core>();
    core->cb = std::move(callbacks);
    core->maxMessageSize = maxMessageSize;
    core->localPort = localPort;
    core->remotePort = remotePort;
    {
        std::lock_guard lk(registryMu);
        core->id = nextId++;
        registry.emplace(core->id, core);
    }
    std::unique_ptr<SctpTransport> t(new SctpTransport(core));
    usrsctp_register_address(reinterpret_cast<void*>(core->id));

    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, onReceive, nullptr, 0,
                                      reinterpret_cast<void*>(core->id));
    if (!s) return Error(fmt::format("sctp socket: {}", std::strerror(errno)));
    core->sock = s;

    auto fail = [&](const char* what) { return Error(fmt::format("sctp {}: {}", what, std::strerror(errno))); };
    if (usrsctp_set_non_blocking(s, 1) != 0) return fail("non-blocking");
    // Closing aborts at once instead of lingering on a peer that is already gone.
    linger lg{1, 0};
    if (!setOpt(s, SOL_SOCKET, SO_LINGER, lg)) return fail("linger");
    int one = 1;
    if (!setOpt(s, IPPROTO_SCTP, SCTP_NODELAY, one)) return fail("nodelay");
    if (!setOpt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, one)) return fail("rcvinfo");
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    if (!setOpt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) return fail("stream reset");
    // Browsers use up to 1024 streams (one per data channel), even ids for the DTLS client.
    sctp_initmsg init{};
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    if (!setOpt(s, IPPROTO_SCTP, SCTP_INITMSG, init)) return fail("initmsg");
    // Room for a few maximum-size messages in each direction.
    int buffer = static_cast<int>(std::max<std::size_t>(1 << 20, 4 * maxMessageSize));
    if (!setOpt(s, SOL_SOCKET, SO_SNDBUF, buffer) || !setOpt(s, SOL_SOCKET, SO_RCVBUF, buffer)) {
        return fail("buffers");
    }
    for (std::uint16_t type : {std::uint16_t(SCTP_ASSOC_CHANGE), std::uint16_t(SCTP_STREAM_RESET_EVENT),
                               std::uint16_t(SCTP_SHUTDOWN_EVENT)}) {
        sctp_event ev{};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_on = 1;
        ev.se_type = type;
        if (!setOpt(s, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("events");
    }
    // No path MTU discovery through DTLS: packets stay below what one DTLS record in one UDP
    // datagram can carry.
    sctp_paddrparams pp{};
    pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
    pp.spp_flags = SPP_PMTUD_DISABLE;
    pp.spp_pathmtu = 1200;
    if (!setOpt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp)) return fail("path mtu");

    sockaddr_conn local = connAddress(core->id, localPort);
    if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    return t;
}

Status SctpTransport::connect() {
    std::shared_lock lk(core_->sockMu);
    if (!core_->sock) return Error("sctp transport closed");
    sockaddr_conn remote = connAddress(core_->id, core_->remotePort);
    if (usrsctp_connect(core_->sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
        return Error(fmt::format("sctp connect: {}", std::strerror(errno)));
    }
    return {};
}

void SctpTransport::handlePacket(std::span<const std::uint8_t> packet) {
    std::shared_lock lk(core_->sockMu);
    if (!core_->sock || packet.empty()) return;
    usrsctp_conninput(reinterpret_cast<void*>(core_->id), packet.data(), packet.size(), 0);
}

Status SctpTransport::send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message,
                           const SctpReliability& r) {
    std::shared_lock lk(core_->sockMu);
    if (!core_->sock) return Error("sctp transport closed");
    if (!core_->up) return Error("sctp association not established");
    if (message.size() > core_->maxMessageSize) {
        return Error(fmt::format("message of {} bytes exceeds the maximum of {}", message.size(),
                                 core_->maxMessageSize));
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (r.ordered ? 0 : SCTP_UNORDERED);
    if (r.maxRetransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *r.maxRetransmits;
    } else if (r.maxPacketLifeTime) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *r.maxPacketLifeTime;
    }
    ssize_t n = usrsctp_sendv(core_->sock, message.data(), message.size(), nullptr, 0, &spa, sizeof spa,
                              SCTP_SENDV_SPA, 0);
    if (n < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN) return Error("sctp send buffer full");
        return Error(fmt::format("sctp send: {}", std::strerror(errno)));
    }
    return {};
}

Status SctpTransport::resetStream(std::uint16_t stream) {
    std::shared_lock lk(core_->sockMu);
    if (!core_->sock) return Error("sctp transport closed");
    // struct sctp_reset_streams ends in a flexible array of stream ids.
    alignas(sctp_reset_streams) std::uint8_t buf[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)]{};
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buf);
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    std::memcpy(buf + offsetof(sctp_reset_streams, srs_stream_list), &stream, sizeof stream);
    if (usrsctp_setsockopt(core_->sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof buf) != 0) {
        return Error(fmt::format("sctp stream reset: {}", std::strerror(errno)));
    }
    return {};
}

bool SctpTransport::connected() const { return core_->up; }

void SctpTransport::close() {
    if (!core_) return;
    {
        // Only sockMu is held: closing emits an ABORT (SO_LINGER 0) through onOutgoing, which
        // takes cbMu.
        std::unique_lock lk(core_->sockMu);
        if (core_->sock) {
            usrsctp_close(core_->sock);
            core_->sock = nullptr;
            usrsctp_deregister_address(reinterpret_cast<void*>(core_->id));
        }
    }
    {
        std::lock_guard lk(core_->cbMu);
        core_->stopped = true;
        core_->up = false;
        core_->cb = {};
        core_->partial.clear();
    }
    std::lock_guard lk(registryMu);
    registry.erase(core_->id);
}

}  // namespace corvantis::rtc
