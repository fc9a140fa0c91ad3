// The input device: turns the viewer's events into keyboard and mouse input on this desktop,
// validating each one, tracking what the viewer holds so that it can all be released, and carrying
// fractional wheel movement between events.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/context.hpp"
#include "input/backend.hpp"
#include "input/clipboard.hpp"
#include "input/event.hpp"
#include "input/wheel.hpp"

namespace corvantis::input {

// What a copy brought: files (text empty) or text (no files).
struct ClipboardContent {
    std::string text;
    std::vector<std::string> files;
};

// What a session needs of the input device; handed in from outside so sessions can be tested
// without a desktop.
class Device {
public:
    virtual ~Device() = default;
    virtual Status Apply(const Event& ev) = 0;
    // Releases every key and button the viewer holds; failures are ignored (an entry whose release
    // failed stays held and is tried again next time).
    virtual void ReleaseAll() = 0;
    [[nodiscard]] virtual bool ClipboardAvailable() const = 0;
    // The clipboard text, without pressing keys.
    virtual Result<std::string> ClipboardRead(const Ctx& ctx);
    // Puts the text on the clipboard, then presses Ctrl+V in the focused application.
    virtual Status ClipboardPaste(const Ctx& ctx, std::string_view text);
    // Presses Ctrl+C in the focused application, waits for the clipboard to change, reads its text.
    virtual Result<std::string> ClipboardCopy(const Ctx& ctx);

    // Files on the clipboard (text/uri-list on X11).
    [[nodiscard]] virtual bool ClipboardFilesAvailable() const { return false; }
    // The regular files of the clipboard's file list (at most 20; folders alone are refused); a
    // clipboard without files yields an empty list.
    virtual Result<std::vector<std::string>> ClipboardReadFiles(const Ctx& ctx);
    // Puts 1 to 20 absolute paths on the clipboard, pressing no key.
    virtual Status ClipboardWriteFiles(const Ctx& ctx, const std::vector<std::string>& paths);
    // Puts the files on the clipboard, then presses Ctrl+V in the focused application.
    virtual Status ClipboardPasteFiles(const Ctx& ctx, const std::vector<std::string>& paths);
    // Presses Ctrl+C, waits for the clipboard to change, then takes its files, else its text.
    virtual Result<ClipboardContent> ClipboardCopyAny(const Ctx& ctx);
};

class Controller final : public Device {
public:
    // Without a clipboard the clipboard operations fail and ClipboardAvailable is false.
    explicit Controller(std::unique_ptr<Backend> native, std::unique_ptr<Clipboard> clipboard = nullptr);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    Status Apply(const Event& ev) override;
    void ReleaseAll() override;
    [[nodiscard]] bool ClipboardAvailable() const override;
    // The process-wide clipboard slot is taken first, then this controller's lock: a paste or the
    // keys of a copy never interleave with injected input. A copy waits for the application's answer
    // without the lock, so the viewer's input goes on meanwhile.
    Result<std::string> ClipboardRead(const Ctx& ctx) override;
    Status ClipboardPaste(const Ctx& ctx, std::string_view text) override;
    Result<std::string> ClipboardCopy(const Ctx& ctx) override;
    [[nodiscard]] bool ClipboardFilesAvailable() const override;
    Result<std::vector<std::string>> ClipboardReadFiles(const Ctx& ctx) override;
    Status ClipboardWriteFiles(const Ctx& ctx, const std::vector<std::string>& paths) override;
    Status ClipboardPasteFiles(const Ctx& ctx, const std::vector<std::string>& paths) override;
    Result<ClipboardContent> ClipboardCopyAny(const Ctx& ctx) override;

    // Held state, for the clipboard operations that must lift held modifiers and for tests.
    [[nodiscard]] std::vector<std::string> heldKeys() const;
    [[nodiscard]] std::array<bool, 3> heldButtons() const;
    [[nodiscard]] WheelRemainder wheelRemainder() const;

private:
    Status applyKey(const Event& ev);
    Status applyButton(const Event& ev);
    Status applyWheel(const Event& ev);
    // Everything held, released; the failures joined. Needs mu_.
    Status releaseAll();
    // Whether Ctrl is held already; refuses while Shift, Alt, Meta or the letter is held. Needs mu_.
    Result<bool> clipboardCtrlHeld(std::string_view letter) const;
    // Ctrl+letter (the letter alone when Ctrl is held); what was pressed is released on failure.
    // Needs mu_.
    Status clipboardChord(std::string_view letter, bool ctrlHeld);
    // Takes the slot and mu_, checks the modifiers, runs `write`, then presses Ctrl+V.
    Status pasteWith(const Ctx& ctx, const std::function<Status()>& write);
    // Ctrl+C under mu_, then, with mu_ free again, waits (at most kCopyWait) until another client
    // owns the clipboard. Needs the slot.
    Status copyChord(const Ctx& ctx);
    // The clipboard's regular files, or none. Needs the slot.
    Result<std::vector<std::string>> regularFiles(const Ctx& ctx);

    mutable std::mutex mu_;  // serialises every injection, the clipboard gestures' keys among them
    std::unique_ptr<Backend> native_;
    std::unique_ptr<Clipboard> clipboard_;
    WheelRemainder wheel_;
    std::set<std::string, std::less<>> keys_;
    std::array<bool, 3> buttons_{};
};

// The input device of this desktop (`display` as for openNative). Fails when no desktop can be
// reached.
[[nodiscard]] Result<std::unique_ptr<Controller>> New(std::string_view display = {});

// Error texts callers may need to recognise.
inline constexpr std::string_view kErrCoordinates = "pointer coordinates must be between 0 and 1";
inline constexpr std::string_view kErrButton = "unsupported mouse button";
inline constexpr std::string_view kErrWheel = "wheel delta is outside the supported range";
inline constexpr std::string_view kErrNoClipboard = "the clipboard of this desktop cannot be reached";
inline constexpr std::string_view kErrClipboardModifier = "release Shift, Alt or the Windows key before using the remote clipboard";
inline constexpr std::string_view kErrClipboardLetter = "release C or V before using the remote clipboard";
inline constexpr std::string_view kErrClipboardNotCopied = "X did not update the clipboard after Ctrl+C";
// How long a copy waits for the focused application to take the clipboard after Ctrl+C.
inline constexpr std::chrono::milliseconds kCopyWait{1000};

}  // namespace corvantis::input
