#include "rtc/detail/data_channel.hpp"

#include "base/log.hpp"
#include "rtc/dcep.hpp"

namespace corvantis::rtc {

namespace {
// Messages kept for a channel whose handler is not set yet; beyond this the oldest go.
constexpr std::size_t kMaxPending = 4096;
}  // namespace

// ---- DataChannel::Impl ----

Status DataChannel::Impl::send(bool binary, std::span<const std::uint8_t> data) {
    if (!open) return Error("data channel is closed");
    // SCTP cannot carry an empty user message: one zero byte with the "empty" PPID stands for it.
    static constexpr std::uint8_t kZero[1] = {0};
    std::span<const std::uint8_t> body = data.empty() ? std::span<const std::uint8_t>(kZero) : data;
    auto st = sctp->send(stream, dcep::ppidFor(!binary, data.size()), body, reliability);
    if (!st) return wrap("data channel send: %w", st.error());
    ++counters->sent;
    return {};
}

void DataChannel::Impl::deliver(bool binary, std::span<const std::uint8_t> data, const trace::ReceiveTimes& times) {
    std::function<void(const DataChannelMessage&)> cb;
    {
        std::lock_guard lk(mu);
        if (!onMessage || flushQueued || !pending.empty()) {
            // Keep the order: later messages wait behind the ones not yet handed over.
            if (pending.size() == kMaxPending) pending.pop_front();
            pending.push_back({binary, Bytes(data.begin(), data.end()), times});
            return;
        }
        cb = onMessage;
    }
    cb(DataChannelMessage{binary, data, times});
}

void DataChannel::Impl::flush() {
    for (;;) {
        Pending m;
        std::function<void(const DataChannelMessage&)> cb;
        {
            std::lock_guard lk(mu);
            if (pending.empty() || !onMessage) {
                flushQueued = false;
                return;
            }
            m = std::move(pending.front());
            pending.pop_front();
            cb = onMessage;
        }
        cb(DataChannelMessage{m.binary, m.data, m.times});
    }
}

void DataChannel::Impl::reportClosed() {
    open = false;
    std::function<void()> cb;
    {
        std::lock_guard lk(mu);
        if (closeReported) return;
        closeReported = true;
        cb = std::move(onClose);
        onClose = nullptr;
    }
    if (cb) cb();
}

// ---- DataChannel ----

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return impl_->label; }
const std::string& DataChannel::protocol() const { return impl_->protocol; }
std::uint16_t DataChannel::id() const { return impl_->stream; }
bool DataChannel::ordered() const { return impl_->reliability.ordered; }
std::optional<std::uint16_t> DataChannel::maxRetransmits() const { return impl_->reliability.maxRetransmits; }
std::optional<std::uint16_t> DataChannel::maxPacketLifeTime() const { return impl_->reliability.maxPacketLifeTime; }
bool DataChannel::isOpen() const { return impl_->open; }

Status DataChannel::sendText(std::string_view text) {
    return impl_->send(false, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Status DataChannel::sendBinary(std::span<const std::uint8_t> data) { return impl_->send(true, data); }

void DataChannel::onMessage(std::function<void(const DataChannelMessage&)> cb) {
    bool schedule = false;
    {
        std::lock_guard lk(impl_->mu);
        impl_->onMessage = std::move(cb);
        if (impl_->onMessage && !impl_->pending.empty() && !impl_->flushQueued) {
            impl_->flushQueued = true;
            schedule = true;
        }
    }
    // Messages that waited for a handler are handed over on the network thread, in order.
    if (schedule && impl_->post) impl_->post([impl = impl_] { impl->flush(); });
}

void DataChannel::onClose(std::function<void()> cb) {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closeReported) impl_->onClose = std::move(cb);
}

void DataChannel::close() {
    if (impl_->requestClose) impl_->requestClose(impl_->stream);
}

// ---- DataChannels ----

DataChannels::DataChannels(std::shared_ptr<SctpTransport> sctp, std::shared_ptr<DataChannelCounters> counters,
                           std::function<void(std::function<void()>)> post,
                           std::function<void(std::uint16_t)> requestClose,
                           std::function<void(std::shared_ptr<DataChannel>)> onChannel)
    : sctp_(std::move(sctp)),
      counters_(std::move(counters)),
      post_(std::move(post)),
      requestClose_(std::move(requestClose)),
      onChannel_(std::move(onChannel)) {}

void DataChannels::handleMessage(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> message,
                                 const trace::ReceiveTimes& times) {
    if (ppid == dcep::kPpidControl) {
        handleDcep(stream, message);
        return;
    }
    auto text = dcep::isTextPpid(ppid);
    if (!text) return;  // not a user message (or a deprecated partial PPID)
    auto it = channels_.find(stream);
    if (it == channels_.end() || !it->second->open) return;
    ++counters_->received;
    auto body = dcep::isEmptyPpid(ppid) ? std::span<const std::uint8_t>() : message;
    it->second->deliver(!*text, body, times);
}

void DataChannels::handleDcep(std::uint16_t stream, std::span<const std::uint8_t> message) {
    auto type = dcep::messageType(message);
    if (type != dcep::MessageType::Open) return;  // an ACK would answer a channel we opened; we open none
    auto open = dcep::parseOpen(message);
    if (!open) {
        log::warn("[rtc] data channel open on stream {} refused: {}", stream, open.error().text());
        return;
    }
    // RFC 8832 6: the DTLS client uses even streams. A second open on a stream in use is a
    // protocol error; keep the first channel.
    if (stream % 2 != 0 || channels_.count(stream)) {
        log::warn("[rtc] data channel open on stream {} refused", stream);
        return;
    }
    auto impl = std::make_shared<DataChannel::Impl>();
    impl->label = open->label;
    impl->protocol = open->protocol;
    impl->stream = stream;
    impl->reliability.ordered = open->ordered();
    // The wire allows 32 bits; browsers cap both at 65535.
    if (auto r = open->maxRetransmits()) impl->reliability.maxRetransmits = std::uint16_t(std::min<std::uint32_t>(*r, 0xFFFF));
    if (auto l = open->maxPacketLifeTime()) impl->reliability.maxPacketLifeTime = std::uint16_t(std::min<std::uint32_t>(*l, 0xFFFF));
    impl->sctp = sctp_;
    impl->counters = counters_;
    impl->requestClose = requestClose_;
    impl->post = post_;

    // RFC 8832 6.2: the ACK goes on the same stream, reliable and ordered.
    auto ack = dcep::buildAck();
    if (auto st = sctp_->send(stream, dcep::kPpidControl, ack, SctpReliability{}); !st) {
        log::warn("[rtc] data channel {:?}: ack not sent: {}", impl->label, st.error().text());
        return;
    }
    impl->open = true;
    channels_[stream] = impl;
    log::info("[rtc] data channel {:?} opened on stream {} (ordered={}, maxRetransmits={}, maxPacketLifeTime={})",
              impl->label, stream, impl->reliability.ordered,
              impl->reliability.maxRetransmits ? std::to_string(*impl->reliability.maxRetransmits) : "-",
              impl->reliability.maxPacketLifeTime ? std::to_string(*impl->reliability.maxPacketLifeTime) : "-");
    if (onChannel_) onChannel_(std::make_shared<DataChannel>(impl));
}

void DataChannels::handleStreamReset(std::uint16_t stream) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    auto ch = it->second;
    channels_.erase(it);
    // RFC 8831 6.7: the peer reset its outgoing stream; resetting ours completes the close.
    if (ch->open) (void)sctp_->resetStream(stream);
    ch->reportClosed();
}

void DataChannels::close(std::uint16_t stream) {
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    auto ch = it->second;
    channels_.erase(it);
    if (ch->open) (void)sctp_->resetStream(stream);
    ch->reportClosed();
}

void DataChannels::closeAll() {
    auto all = std::move(channels_);
    channels_.clear();
    for (auto& [stream, ch] : all) ch->reportClosed();
}

}  // namespace corvantis::rtc
