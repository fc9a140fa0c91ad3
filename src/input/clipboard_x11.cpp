// The CLIPBOARD selection of an X display. A thread of its own owns a display connection and an
// unmapped window: it answers other clients' requests while this process owns the selection, and
// asks the owner for UTF-8 text when reading. Callers hand it jobs and wait; nothing else touches
// the connection.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "input/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib defines Status as a macro for int; ours is the error type.
#undef Status

namespace corvantis::input {

namespace {

using Clock = std::chrono::steady_clock;
// How long the owner of the selection has to answer.
constexpr auto kOwnerAnswer = std::chrono::seconds(2);
// File lists are read up to 4 MiB, far more than 20 paths need.
constexpr std::size_t kFileListLimit = 4 * 1024 * 1024;

class X11Clipboard;

// Xlib reports protocol errors and a lost connection through process-wide handlers whose defaults
// end the process: ours keep the clipboard's connections and chain every other display to the
// handlers that were there before (the injector installs the same arrangement for its own).
std::mutex gMu;
std::map<Display*, X11Clipboard*> gOwned;
XErrorHandler gPreviousError = nullptr;
XIOErrorHandler gPreviousIOError = nullptr;
std::once_flag gInstalled;

int onError(Display* dpy, XErrorEvent* ev) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lk(gMu);
        // A requestor window that went away while we answered it: nothing to do.
        if (gOwned.contains(dpy)) return 0;
        previous = gPreviousError;
    }
    return previous != nullptr ? previous(dpy, ev) : 0;
}

int onIOError(Display* dpy) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lk(gMu);
        if (gOwned.contains(dpy)) return 0;
        previous = gPreviousIOError;
    }
    return previous != nullptr ? previous(dpy) : 0;
}

std::mutex gSlot;
std::condition_variable gSlotFree;
bool gSlotTaken = false;

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Display* dpy) : dpy_(dpy) {
        std::call_once(gInstalled, [] {
            gPreviousError = XSetErrorHandler(onError);
            gPreviousIOError = XSetIOErrorHandler(onIOError);
        });
        {
            std::lock_guard lk(gMu);
            gOwned[dpy_] = this;
        }
        XSetIOErrorExitHandler(dpy_, &X11Clipboard::onLost, this);
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS", "TEXT", "text/plain;charset=utf-8", "INCR",
                               "CORVANTIS_CLIPBOARD", "text/uri-list", "x-special/gnome-copied-files"};
        Atom atoms[9];
        XInternAtoms(dpy_, const_cast<char**>(names), 9, False, atoms);
        int errorBase = 0;
        if (XFixesQueryExtension(dpy_, &fixesEvent_, &errorBase)) {
            XFixesSelectSelectionInput(dpy_, win_, atoms[0], XFixesSetSelectionOwnerNotifyMask);
        } else {
            fixesEvent_ = -1;
        }
        clipboard_ = atoms[0];
        utf8_ = atoms[1];
        targets_ = atoms[2];
        text_ = atoms[3];
        plainUtf8_ = atoms[4];
        incr_ = atoms[5];
        property_ = atoms[6];
        uriList_ = atoms[7];
        gnomeFiles_ = atoms[8];
        XFlush(dpy_);
    }

    Status start() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error(std::string("clipboard wake pipe: ") + std::strerror(errno));
        loop_ = std::thread([this] { run(); });
        return {};
    }

    ~X11Clipboard() override {
        {
            std::lock_guard lk(jobsMu_);
            stop_ = true;
        }
        wake();
        if (loop_.joinable()) loop_.join();
        for (int fd : wake_) {
            if (fd >= 0) ::close(fd);
        }
        if (lost_) {
            // The loss was noticed while this connection's thread waited for events, and Xlib keeps
            // that wait marked as under way: XCloseDisplay would block for good on it. Only the
            // socket is closed; the connection's memory is left behind, once per X server that died.
            ::close(ConnectionNumber(dpy_));
        } else {
            XCloseDisplay(dpy_);
        }
        std::lock_guard lk(gMu);
        if (auto it = gOwned.find(dpy_); it != gOwned.end() && it->second == this) gOwned.erase(it);
    }

    Result<std::uint64_t> sequence(const Ctx& ctx) override {
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto result = done->get_future();
        post([this, done] {
            // Events already queued count before the answer.
            while (!lost_ && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            done->set_value(std::to_string(changes_));
        });
        auto r = waitResult(ctx, result);
        if (!r) return r.error();
        return std::stoull(*r);
    }

    Result<std::string> read(const Ctx& ctx) override {
        if (auto e = ctx->err()) return *e;
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto result = done->get_future();
        post([this, done] { startRead(done); });
        return waitResult(ctx, result);
    }

    Status write(const Ctx& ctx, std::string_view text) override {
        auto encoded = encodeClipboardText(text);
        if (!encoded) return encoded.error();
        if (auto e = ctx->err()) return *e;
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto result = done->get_future();
        post([this, done, t = std::move(*encoded)]() mutable {
            owned_ = std::move(t);
            ownedFiles_.clear();
            own(done, "set clipboard text");
        });
        auto r = waitResult(ctx, result);
        if (!r) return r.error();
        return {};
    }

    Result<std::vector<std::string>> readFiles(const Ctx& ctx) override {
        if (auto e = ctx->err()) return *e;
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto result = done->get_future();
        post([this, done] { startReadFiles(done); });
        auto list = waitResult(ctx, result);
        if (!list) return list.error();
        auto paths = parseFileUriList(*list);
        if (paths.empty()) return Error(std::string(kClipboardNoFilesText));
        return paths;
    }

    Status writeFiles(const Ctx& ctx, const std::vector<std::string>& paths) override {
        auto encoded = encodeClipboardFiles(paths);
        if (!encoded) return encoded.error();
        if (auto e = ctx->err()) return *e;
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto result = done->get_future();
        post([this, done, files = std::move(*encoded)]() mutable {
            owned_.clear();
            for (const auto& f : files) owned_ += (owned_.empty() ? "" : "\n") + f;
            ownedFiles_ = fileUriList(files);
            // The GNOME form: "copy", then the same URIs one a line, without the CR.
            ownedGnome_ = "copy";
            for (const auto& f : files) {
                std::string uri = fileUriList({f});
                uri.resize(uri.size() - 2);
                ownedGnome_ += "\n" + uri;
            }
            own(done, "set clipboard files");
        });
        auto r = waitResult(ctx, result);
        if (!r) return r.error();
        return {};
    }

private:
    static void onLost(Display*, void* self) { static_cast<X11Clipboard*>(self)->lost_ = true; }

    // Takes the selection for what owned_ and ownedFiles_ now hold.
    void own(const std::shared_ptr<std::promise<Result<std::string>>>& done, const char* step) {
        XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
        if (lost_ || XGetSelectionOwner(dpy_, clipboard_) != win_) {
            owning_ = false;
            done->set_value(Error(std::string(step) + ": the X server did not make us the owner"));
            return;
        }
        owning_ = true;
        done->set_value(std::string());
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lk(jobsMu_);
            jobs_.push_back(std::move(job));
        }
        wake();
    }
    void wake() {
        const char b = 1;
        if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
    }

    // The loop always settles a job's promise (the owner's answer is bounded), so waiting here is
    // bounded too; an ended context is reported, the late answer dropped.
    Result<std::string> waitResult(const Ctx& ctx, std::future<Result<std::string>>& result) {
        while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (auto e = ctx->err()) return *e;
        }
        return result.get();
    }

    void startRead(const std::shared_ptr<std::promise<Result<std::string>>>& done) {
        if (lost_) return done->set_value(Error("read clipboard: the X connection is lost"));
        // The server's word, not ours: another client may have taken the selection a moment ago,
        // before its SelectionClear reached this loop.
        if (owning_ && XGetSelectionOwner(dpy_, clipboard_) == win_) return done->set_value(owned_);
        owning_ = false;
        ask(utf8_);
        pending_ = done;
        pendingFiles_ = false;
        deadline_ = Clock::now() + kOwnerAnswer;
    }

    // The owner's file list as text/uri-list text (the GNOME form is turned into it).
    void startReadFiles(const std::shared_ptr<std::promise<Result<std::string>>>& done) {
        if (lost_) return done->set_value(Error("read clipboard: the X connection is lost"));
        if (owning_ && XGetSelectionOwner(dpy_, clipboard_) == win_) {
            if (ownedFiles_.empty()) return done->set_value(Error(std::string(kClipboardNoFilesText)));
            return done->set_value(ownedFiles_);
        }
        owning_ = false;
        ask(uriList_);
        pending_ = done;
        pendingFiles_ = true;
        deadline_ = Clock::now() + kOwnerAnswer;
    }

    void ask(Atom target) {
        asked_ = target;
        XDeleteProperty(dpy_, win_, property_);
        XConvertSelection(dpy_, clipboard_, target, property_, win_, CurrentTime);
        XFlush(dpy_);
    }

    // The owner's answer to a file list request: text/uri-list, else the GNOME form asked next.
    void answeredFiles(const XSelectionEvent& ev) {
        if (ev.property == None) {
            if (asked_ == uriList_) return ask(gnomeFiles_);
            return finishRead(Error(std::string(kClipboardNoFilesText)));
        }
        auto bytes = takeBytes(kFileListLimit);
        if (!bytes) return finishRead(bytes.error());
        if (asked_ == gnomeFiles_) {
            // "copy" or "cut" on the first line, then one URI a line.
            const auto nl = bytes->find('\n');
            return finishRead(nl == std::string::npos ? std::string() : bytes->substr(nl + 1));
        }
        finishRead(std::move(*bytes));
    }

    void finishRead(Result<std::string> r) {
        if (!pending_) return;
        pending_->set_value(std::move(r));
        pending_.reset();
    }

    // The owner's answer in our property, at most `limit` bytes of 8-bit data (the type in `type`).
    Result<std::string> takeBytes(std::size_t limit, Atom* typeOut = nullptr) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Room for the limit and a little more, so that longer data shows as too long.
        const long longs = static_cast<long>(limit / 4 + 2);
        if (XGetWindowProperty(dpy_, win_, property_, 0, longs, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) != Success) {
            return Error("read clipboard: get property failed");
        }
        std::string bytes;
        if (data != nullptr) {
            if (format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        if (type == incr_ || after > 0 || bytes.size() > limit) {
            XDeleteProperty(dpy_, win_, property_);
            return Error(std::string(kClipboardTooLongText));
        }
        if (format != 8) return Error(std::string(kClipboardNoTextText));
        if (typeOut != nullptr) *typeOut = type;
        return bytes;
    }

    Result<std::string> takeProperty() {
        Atom type = None;
        auto got = takeBytes(kClipboardTextLimit, &type);
        if (!got) return got.error();
        if (type != utf8_ && type != XA_STRING && type != plainUtf8_ && type != text_) {
            return Error(std::string(kClipboardNoTextText));
        }
        std::string bytes = std::move(*got);
        while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        if (bytes.size() > kClipboardTextLimit * 2) return Error(std::string(kClipboardTooLongText));
        auto text = encodeClipboardText(bytes);
        if (!text) return text.error();
        return text;
    }

    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property != None ? req.property : req.target;  // obsolete clients
        const bool ascii = std::all_of(owned_.begin(), owned_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const bool files = !ownedFiles_.empty();
        if (owning_ && req.selection == clipboard_) {
            if (req.target == targets_) {
                std::vector<Atom> offered = {targets_, utf8_, plainUtf8_, text_};
                if (ascii) offered.push_back(XA_STRING);
                if (files) offered.insert(offered.begin() + 1, {uriList_, gnomeFiles_});
                XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
                reply.property = property;
            } else if (files && (req.target == uriList_ || req.target == gnomeFiles_)) {
                const std::string& data = req.target == uriList_ ? ownedFiles_ : ownedGnome_;
                XChangeProperty(dpy_, req.requestor, property, req.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
                reply.property = property;
            } else if (req.target == utf8_ || req.target == plainUtf8_ || req.target == text_ ||
                       (req.target == XA_STRING && ascii)) {
                const Atom type = req.target == XA_STRING ? XA_STRING : req.target == text_ ? utf8_ : req.target;
                XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(owned_.data()), static_cast<int>(owned_.size()));
                reply.property = property;
            }
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
    }

    void handle(const XEvent& ev) {
        if (fixesEvent_ >= 0 && ev.type == fixesEvent_ + XFixesSelectionNotify) {
            ++changes_;
            return;
        }
        switch (ev.type) {
            case SelectionRequest: serve(ev.xselectionrequest); break;
            case SelectionClear:
                if (ev.xselectionclear.selection == clipboard_) {
                    owning_ = false;
                    owned_.clear();
                    ownedFiles_.clear();
                }
                break;
            case SelectionNotify:
                if (ev.xselection.requestor != win_ || ev.xselection.selection != clipboard_) break;
                if (!pending_) break;
                if (pendingFiles_) {
                    answeredFiles(ev.xselection);
                } else if (ev.xselection.property == None) {
                    finishRead(Error(std::string(kClipboardNoTextText)));
                } else {
                    finishRead(takeProperty());
                }
                break;
            default: break;
        }
    }

    void run() {
        for (;;) {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lk(jobsMu_);
                if (stop_) break;
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) job();
            while (!lost_ && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            if (lost_) finishRead(Error("read clipboard: the X connection is lost"));
            if (pending_ && Clock::now() >= deadline_) finishRead(Error("read clipboard: the owner did not answer"));
            int timeout = 1000;
            if (pending_) {
                timeout = static_cast<int>(std::max<long long>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count() + 1));
            }
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {lost_ ? -1 : ConnectionNumber(dpy_), POLLIN, 0}};
            (void)::poll(fds, 2, timeout);
            char sink[64];
            while (::read(wake_[0], sink, sizeof sink) > 0) {
            }
        }
        finishRead(Error("read clipboard: closed"));
        std::lock_guard lk(jobsMu_);
        // Jobs that came with the stop still settle their callers.
        for (auto& job : jobs_) job();
        jobs_.clear();
    }

    Display* dpy_;
    Window win_ = 0;
    Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, text_ = 0, plainUtf8_ = 0, incr_ = 0, property_ = 0;
    Atom uriList_ = 0, gnomeFiles_ = 0;
    int wake_[2] = {-1, -1};
    std::thread loop_;
    std::mutex jobsMu_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;

    // The loop thread's alone.
    std::atomic<bool> lost_{false};
    bool owning_ = false;
    std::string owned_;
    std::string ownedFiles_;  // text/uri-list of the files on offer; empty: text only
    std::string ownedGnome_;
    std::shared_ptr<std::promise<Result<std::string>>> pending_;
    bool pendingFiles_ = false;
    Atom asked_ = 0;
    int fixesEvent_ = -1;
    std::uint64_t changes_ = 0;
    Clock::time_point deadline_{};
};

}  // namespace

Result<std::string> encodeClipboardText(std::string_view text) {
    if (text.size() > kClipboardTextLimit) return Error(std::string(kClipboardTooLongText));
    if (!decodeUtf8(text) || text.find('\0') != std::string_view::npos) return Error(std::string(kClipboardInvalidText));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Result<std::unique_ptr<ClipboardSlot>> ClipboardSlot::acquire(const Ctx& ctx) {
    std::unique_lock lk(gSlot);
    while (gSlotTaken) {
        if (auto e = ctx->err()) return *e;
        gSlotFree.wait_for(lk, std::chrono::milliseconds(20));
    }
    if (auto e = ctx->err()) return *e;
    gSlotTaken = true;
    return std::unique_ptr<ClipboardSlot>(new ClipboardSlot());
}

ClipboardSlot::~ClipboardSlot() {
    {
        std::lock_guard lk(gSlot);
        gSlotTaken = false;
    }
    gSlotFree.notify_one();
}

Result<std::unique_ptr<Clipboard>> openClipboard(std::string_view display) {
    const std::string name(display);
    Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (dpy == nullptr) return Error("open X display for the clipboard: " + (name.empty() ? std::string("$DISPLAY") : name));
    auto c = std::make_unique<X11Clipboard>(dpy);
    if (auto st = c->start(); !st) return st.error();
    return std::unique_ptr<Clipboard>(std::move(c));
}

}  // namespace corvantis::input
