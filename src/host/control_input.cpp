#include "host/control_input.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/trace.hpp"

namespace corvantis::host {
namespace {

using json = nlohmann::json;

Error wrongType(std::string_view member) {
    return Error(fmt::format("input event member \"{}\" has the wrong type", member));
}

// Each reader leaves `out` alone when the member is absent or null.
Status readString(const json& obj, std::string_view name, std::string& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return wrongType(name);
    out = it->get<std::string>();
    return {};
}

Status readNumber(const json& obj, std::string_view name, std::optional<double>& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number()) return wrongType(name);
    out = it->get<double>();
    return {};
}

Status readInt(const json& obj, std::string_view name, std::int64_t& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return wrongType(name);
        out = static_cast<std::int64_t>(v);
        return {};
    }
    if (!it->is_number_integer()) return wrongType(name);
    out = it->get<std::int64_t>();
    return {};
}

Status readUint(const json& obj, std::string_view name, std::uint64_t& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number_unsigned()) return wrongType(name);
    out = it->get<std::uint64_t>();
    return {};
}

Status readBool(const json& obj, std::string_view name, bool& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return wrongType(name);
    out = it->get<bool>();
    return {};
}

bool isPositionType(const std::string& type) { return type == "move" || type == "wheel" || type == "button"; }

}  // namespace

Result<positionedEvent> inputEventFromJSON(const json& value) {
    if (!value.is_object()) return Error("input event is not a JSON object");
    positionedEvent out;
    input::Event& ev = out.event;
    std::optional<double> x, y, dx, dy;
    for (Status st : {readString(value, "type", ev.type), readString(value, "code", ev.code),
                      readNumber(value, "x", x), readNumber(value, "y", y),
                      readInt(value, "button", ev.button), readNumber(value, "deltaX", dx),
                      readNumber(value, "deltaY", dy), readBool(value, "down", ev.down),
                      readUint(value, "seq", out.seq), readUint(value, "afterControl", out.afterControl)}) {
        if (!st) return st.error();
    }
    if (x && y) {
        out.positioned = true;
        ev.x = *x;
        ev.y = *y;
    }
    ev.deltaX = dx.value_or(0);
    ev.deltaY = dy.value_or(0);
    return out;
}

Result<positionedEvent> decodeInputEvent(std::string_view text) {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error("input event is not valid JSON");
    return inputEventFromJSON(value);
}

SessionInput::SessionInput(Ctx session, input::Device& device)
    : session_(std::move(session)), device_(device) {}

void SessionInput::handleInput(bool fromPointer, positionedEvent ev) {
    const bool traced = fromPointer && trace::inputEnabled();
    const auto entered = traced ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{};
    std::unique_lock lock(eventMu_, std::defer_lock);
    if (fromPointer) {
        // Shed, not queued: a newer move follows within milliseconds.
        if (!lock.try_lock()) return;
    } else {
        lock.lock();
    }
    if (session_->done()) return;

    if (fromPointer) {
        if (ev.afterControl > lastControl_) {
            // Sent after a control event that has not been applied yet: wait for it.
            if (ev.seq > lastMotion_ && (!pendingMove_ || pendingMove_->seq <= ev.seq)) {
                pendingMove_ = std::move(ev);
            }
            return;
        }
        applyPositioned(ev);
        if (traced) {
            const auto& t = ev.received;
            log::info("[input-trace] move seq={} arrived={} read={} sctp={} handler={} applied={}", ev.seq,
                      trace::wallMicros(t.arrived), trace::wallMicros(t.read), trace::wallMicros(t.delivered),
                      trace::wallMicros(entered), trace::wallMicros(std::chrono::system_clock::now()));
        }
        return;
    }

    applyPositioned(ev);
    if (isPositionType(ev.event.type)) {
        if (ev.seq > lastControl_) lastControl_ = ev.seq;
    } else if (ev.event.type == "release") {
        pendingMove_.reset();
    }
    if (pendingMove_ && lastControl_ >= pendingMove_->afterControl) {
        const positionedEvent held = std::move(*pendingMove_);
        pendingMove_.reset();
        applyPositioned(held);
    }
}

void SessionInput::applyPositioned(const positionedEvent& ev) {
    const input::Event& e = ev.event;
    if (e.type == "move" && ev.seq != 0 && ev.seq <= lastMotion_) return;  // stale
    if (isPositionType(e.type) && ev.seq > lastMotion_) lastMotion_ = ev.seq;

    Status st;
    if (e.type == "wheel" && ev.positioned) {
        // The wheel turns where the page's pointer is; no wheel where the pointer did not get to.
        st = device_.Apply(input::Event{.type = "move", .x = e.x, .y = e.y});
    }
    if (st) st = device_.Apply(e);
    if (!st && !inputError_) {
        inputError_ = true;
        log::warn("键鼠输入失败: {}", st.error().text());
    }
}

void SessionInput::releaseAll() {
    std::lock_guard lock(eventMu_);
    device_.ReleaseAll();
}

}  // namespace corvantis::host
