#include "input/controller.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "input/keys.hpp"

namespace corvantis::input {
namespace {

constexpr double kMaxWheelDelta = 10000;

// NaN fails as well: it lies in no range.
bool inUnit(double v) { return v >= 0 && v <= 1; }

Error unsupportedKey(std::string_view code) {
    return Error(fmt::format("unsupported Windows key {}", quoteText(code)));
}

}  // namespace

Controller::Controller(std::unique_ptr<Backend> native, std::unique_ptr<Clipboard> clipboard)
    : native_(std::move(native)), clipboard_(std::move(clipboard)) {}

Result<std::string> Device::ClipboardRead(const Ctx&) { return Error(std::string(kErrNoClipboard)); }
Status Device::ClipboardPaste(const Ctx&, std::string_view) { return Error(std::string(kErrNoClipboard)); }
Result<std::string> Device::ClipboardCopy(const Ctx&) { return Error(std::string(kErrNoClipboard)); }
Result<std::vector<std::string>> Device::ClipboardReadFiles(const Ctx&) { return Error(std::string(kErrNoClipboard)); }
Status Device::ClipboardWriteFiles(const Ctx&, const std::vector<std::string>&) {
    return Error(std::string(kErrNoClipboard));
}
Status Device::ClipboardPasteFiles(const Ctx&, const std::vector<std::string>&) {
    return Error(std::string(kErrNoClipboard));
}
Result<ClipboardContent> Device::ClipboardCopyAny(const Ctx&) { return Error(std::string(kErrNoClipboard)); }

Status Controller::Apply(const Event& ev) {
    std::lock_guard lock(mu_);
    if (ev.type == "key") return applyKey(ev);
    if (ev.type == "move") {
        if (!inUnit(ev.x) || !inUnit(ev.y)) return Error(std::string(kErrCoordinates));
        // Held buttons need nothing extra: the platform turns the move into a drag.
        return native_->move({ev.x, ev.y});
    }
    if (ev.type == "button") return applyButton(ev);
    if (ev.type == "wheel") return applyWheel(ev);
    if (ev.type == "release") return releaseAll();
    return Error(fmt::format("unknown input type {}", quoteText(ev.type)));
}

Status Controller::applyKey(const Event& ev) {
    // A release of a key that is not held does nothing; a press of a held key is sent again, as
    // keyboard auto-repeat.
    if (!ev.down && !keys_.contains(ev.code)) return {};
    const Key* key = lookupKey(ev.code);
    if (key == nullptr) return unsupportedKey(ev.code);
    if (auto st = native_->key(*key, ev.down); !st) return st;
    if (ev.down) {
        keys_.insert(ev.code);
    } else {
        keys_.erase(keys_.find(ev.code));
    }
    return {};
}

Status Controller::applyButton(const Event& ev) {
    if (ev.button < 0 || ev.button > 2) return Error(std::string(kErrButton));
    if (!inUnit(ev.x) || !inUnit(ev.y)) return Error(std::string(kErrCoordinates));
    const auto b = static_cast<std::size_t>(ev.button);
    if (buttons_[b] == ev.down) return {};
    if (auto st = native_->button(static_cast<int>(b), ev.down, Point{ev.x, ev.y}); !st) return st;
    buttons_[b] = ev.down;
    return {};
}

Status Controller::applyWheel(const Event& ev) {
    if (!(std::fabs(ev.deltaX) <= kMaxWheelDelta) || !(std::fabs(ev.deltaY) <= kMaxWheelDelta)) {
        return Error(std::string(kErrWheel));
    }
    const WheelUnits units = wheelStep(ev.deltaX, ev.deltaY, wheel_);
    if (units == WheelUnits{}) return {};
    return native_->wheel(units);
}

Status Controller::releaseAll() {
    std::vector<Error> failures;
    for (std::size_t b = 0; b < buttons_.size(); ++b) {
        if (!buttons_[b]) continue;
        if (auto st = native_->button(static_cast<int>(b), false, std::nullopt); st) {
            buttons_[b] = false;
        } else {
            failures.push_back(st.error());
        }
    }
    for (auto it = keys_.begin(); it != keys_.end();) {
        const Key* key = lookupKey(*it);
        if (key == nullptr) {  // cannot happen: only supported codes are ever recorded
            failures.push_back(unsupportedKey(*it));
            ++it;
            continue;
        }
        if (auto st = native_->key(*key, false); st) {
            it = keys_.erase(it);
        } else {
            failures.push_back(st.error());
            ++it;
        }
    }
    wheel_ = {};
    native_->resetWheel();

    if (failures.empty()) return {};
    if (failures.size() == 1) return failures.front();
    std::string text;
    for (const auto& e : failures) {
        if (!text.empty()) text += '\n';
        text += e.text();
    }
    return Error(std::move(text));
}

void Controller::ReleaseAll() {
    std::lock_guard lock(mu_);
    (void)releaseAll();
}

bool Controller::ClipboardAvailable() const {
    if (clipboard_ != nullptr) return true;
    std::lock_guard lock(mu_);
    return native_->clipboardAvailable();
}

Result<bool> Controller::clipboardCtrlHeld(std::string_view letter) const {
    for (std::string_view m : {"ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"}) {
        if (keys_.contains(m)) return Error(std::string(kErrClipboardModifier));
    }
    if (keys_.contains(letter)) return Error(std::string(kErrClipboardLetter));
    return keys_.contains("ControlLeft") || keys_.contains("ControlRight");
}

Status Controller::clipboardChord(std::string_view letter, bool ctrlHeld) {
    const Key* ctrl = lookupKey("ControlLeft");
    const Key* key = lookupKey(letter);
    if (ctrl == nullptr || key == nullptr) return unsupportedKey(letter);
    std::vector<std::pair<const Key*, bool>> chord;
    if (!ctrlHeld) chord.emplace_back(ctrl, true);
    chord.emplace_back(key, true);
    chord.emplace_back(key, false);
    if (!ctrlHeld) chord.emplace_back(ctrl, false);
    std::vector<const Key*> pressed;
    for (const auto& [k, down] : chord) {
        if (auto st = native_->key(*k, down); !st) {
            // Whatever went down comes up again, innermost first; the first failure is the answer.
            for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)native_->key(**it, false);
            return st;
        }
        if (down) {
            pressed.push_back(k);
        } else if (!pressed.empty()) {
            pressed.pop_back();
        }
    }
    return {};
}

Result<std::string> Controller::ClipboardRead(const Ctx& ctx) {
    if (!clipboard_) return Error(std::string(kErrNoClipboard));
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    std::lock_guard lock(mu_);
    return clipboard_->read(ctx);
}

Status Controller::ClipboardPaste(const Ctx& ctx, std::string_view text) {
    if (!clipboard_) return Error(std::string(kErrNoClipboard));
    // A bad text is refused before any wait.
    auto encoded = encodeClipboardText(text);
    if (!encoded) return encoded.error();
    return pasteWith(ctx, [&] { return clipboard_->write(ctx, *encoded); });
}

Status Controller::pasteWith(const Ctx& ctx, const std::function<Status()>& write) {
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    std::lock_guard lock(mu_);
    auto ctrlHeld = clipboardCtrlHeld("KeyV");
    if (!ctrlHeld) return ctrlHeld.error();
    if (auto st = write(); !st) return st;
    return clipboardChord("KeyV", *ctrlHeld);
}

Status Controller::copyChord(const Ctx& ctx) {
    std::uint64_t before = 0;
    {
        std::lock_guard lock(mu_);
        if (auto e = ctx->err()) return *e;
        auto ctrlHeld = clipboardCtrlHeld("KeyC");
        if (!ctrlHeld) return ctrlHeld.error();
        auto seq = clipboard_->sequence(ctx);
        if (!seq) return seq.error();
        before = *seq;
        if (auto st = clipboardChord("KeyC", *ctrlHeld); !st) return st.error();
    }
    // The application answers Ctrl+C by taking the selection; it is read once it has. The input
    // lock is free meanwhile, so the viewer's pointer and keys go on while an application is slow.
    const auto deadline = std::chrono::steady_clock::now() + kCopyWait;
    for (;;) {
        auto now = clipboard_->sequence(ctx);
        if (!now) return now.error();
        if (*now != before) return {};
        if (std::chrono::steady_clock::now() >= deadline) return Error(std::string(kErrClipboardNotCopied));
        if (ctx->waitFor(std::chrono::milliseconds(15))) return *ctx->err();
    }
}

Result<std::string> Controller::ClipboardCopy(const Ctx& ctx) {
    if (!clipboard_) return Error(std::string(kErrNoClipboard));
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    if (auto st = copyChord(ctx); !st) return st.error();
    return clipboard_->read(ctx);
}

bool Controller::ClipboardFilesAvailable() const { return clipboard_ != nullptr; }

Result<std::vector<std::string>> Controller::regularFiles(const Ctx& ctx) {
    return readRegularFiles(*clipboard_, ctx);
}

Result<std::vector<std::string>> Controller::ClipboardReadFiles(const Ctx& ctx) {
    if (!clipboard_) return Error(std::string(kErrNoClipboard));
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    std::lock_guard lock(mu_);
    return regularFiles(ctx);
}

Status Controller::ClipboardWriteFiles(const Ctx& ctx, const std::vector<std::string>& paths) {
    if (!clipboard_) return Error(std::string(kErrNoClipboard));
    auto encoded = encodeClipboardFiles(paths);
    if (!encoded) return encoded.error();
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    std::lock_guard lock(mu_);
    return clipboard_->writeFiles(ctx, *encoded);
}

Status Controller::ClipboardPasteFiles(const Ctx& ctx, const std::vector<std::string>& paths) {
    if (!clipboard_) return Error(std::string(kErrNoClipboard));
    auto encoded = encodeClipboardFiles(paths);
    if (!encoded) return encoded.error();
    return pasteWith(ctx, [&] { return clipboard_->writeFiles(ctx, *encoded); });
}

Result<ClipboardContent> Controller::ClipboardCopyAny(const Ctx& ctx) {
    if (!clipboard_) return Error(std::string(kErrNoClipboard));
    auto slot = ClipboardSlot::acquire(ctx);
    if (!slot) return slot.error();
    if (auto st = copyChord(ctx); !st) return st.error();
    auto files = regularFiles(ctx);
    if (!files) return files.error();
    if (!files->empty()) return ClipboardContent{{}, std::move(*files)};
    auto text = clipboard_->read(ctx);
    if (!text) return text.error();
    return ClipboardContent{std::move(*text), {}};
}

std::vector<std::string> Controller::heldKeys() const {
    std::lock_guard lock(mu_);
    return {keys_.begin(), keys_.end()};
}

std::array<bool, 3> Controller::heldButtons() const {
    std::lock_guard lock(mu_);
    return buttons_;
}

WheelRemainder Controller::wheelRemainder() const {
    std::lock_guard lock(mu_);
    return wheel_;
}

Result<std::unique_ptr<Controller>> New(std::string_view display) {
    auto native = openNative(display);
    if (!native) return native.error();
    auto clipboard = openClipboard(display);
    if (!clipboard) return std::make_unique<Controller>(std::move(*native));
    return std::make_unique<Controller>(std::move(*native), std::move(*clipboard));
}

}  // namespace corvantis::input
