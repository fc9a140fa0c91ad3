// The CLIPBOARD selection against a real X server (a private Xvfb): our text read by a plain Xlib
// client, a plain Xlib owner's text read by us, ownership passing between two of ours, and the
// text rules (60 KiB, valid UTF-8 without NUL, LF line ends).
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "input/clipboard.hpp"
#include "input/controller.hpp"
#include "support/files.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

using namespace corvantis;
using namespace std::chrono_literals;

namespace {

const std::string kMixed = "中文剪贴板 😀 emoji\r\nsecond line\rthird";
const std::string kMixedLf = "中文剪贴板 😀 emoji\nsecond line\nthird";

// A client of its own connection, written against Xlib alone.
struct PlainClient {
    Display* dpy = nullptr;
    Window win = 0;
    Atom clipboard = 0, utf8 = 0, prop = 0;

    explicit PlainClient(const std::string& display) {
        dpy = XOpenDisplay(display.c_str());
        if (dpy == nullptr) return;
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        clipboard = XInternAtom(dpy, "CLIPBOARD", False);
        utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        prop = XInternAtom(dpy, "PLAIN_CLIENT", False);
    }
    ~PlainClient() {
        if (dpy != nullptr) XCloseDisplay(dpy);
    }

    bool nextEvent(XEvent& ev, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (XPending(dpy) == 0) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        XNextEvent(dpy, &ev);
        return true;
    }

    // Shows the window with the keyboard focus, as the application in front.
    void focus() {
        XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(dpy, win);
        XEvent ev;
        while (nextEvent(ev, std::chrono::seconds(3)) && ev.type != MapNotify) {
        }
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        XSync(dpy, False);
    }

    // The owner's answer for `target` (UTF-8 text unless named), or nothing.
    std::optional<std::string> read(const char* target = nullptr) {
        XConvertSelection(dpy, clipboard, target ? XInternAtom(dpy, target, False) : utf8, prop, win, CurrentTime);
        XFlush(dpy);
        XEvent ev;
        while (nextEvent(ev, 3s)) {
            if (ev.type != SelectionNotify) continue;
            if (ev.xselection.property == None) return std::nullopt;
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            XGetWindowProperty(dpy, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
            std::string s(reinterpret_cast<char*>(data), n);
            XFree(data);
            return s;
        }
        return std::nullopt;
    }

    // Owns the selection and answers UTF8_STRING requests with `text` until `stop`.
    void own(const std::string& text, const std::atomic<bool>& stop) { offer({{utf8, text}}, stop); }

    // Owns the selection and answers requests for each target with its data until `stop`.
    void offer(const std::map<Atom, std::string>& data, const std::atomic<bool>& stop) {
        XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
        XFlush(dpy);
        XEvent ev;
        while (!stop) {
            if (!nextEvent(ev, 50ms) || ev.type != SelectionRequest) continue;
            const auto& r = ev.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = r.requestor;
            reply.selection = r.selection;
            reply.target = r.target;
            reply.time = r.time;
            reply.property = None;
            if (auto it = data.find(r.target); it != data.end()) {
                XChangeProperty(dpy, r.requestor, r.property, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                static_cast<int>(it->second.size()));
                reply.property = r.property;
            }
            XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(dpy);
        }
    }
};

class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = test::XvfbServer::Start({});
        ASSERT_TRUE(x) << x.error().text();
        xvfb = std::move(*x);
    }
    std::unique_ptr<input::Clipboard> open() {
        auto c = input::openClipboard(xvfb->display());
        EXPECT_TRUE(c) << c.error().text();
        return c ? std::move(*c) : nullptr;
    }
    std::unique_ptr<test::XvfbServer> xvfb;
    Ctx ctx = Context::background();
};

}  // namespace

TEST(ClipboardText, EncodingRules) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {kMixed, kMixedLf, ""},
        {"a\r\n\r\nb\n", "a\n\nb\n", ""},
        {std::string(input::kClipboardTextLimit, 'x'), std::string(input::kClipboardTextLimit, 'x'), ""},
        {std::string(input::kClipboardTextLimit + 1, 'x'), std::nullopt, input::kClipboardTooLongText},
        {std::string("a\0b", 3), std::nullopt, input::kClipboardInvalidText},
        {"bad \xff", std::nullopt, input::kClipboardInvalidText},
    };
    for (const auto& c : cases) {
        auto r = input::encodeClipboardText(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST_F(X11Clipboard, OurTextReachesOtherClientsAndTheirsReachesUs) {
    auto ours = open();
    ASSERT_TRUE(ours);
    PlainClient plain(xvfb->display());
    ASSERT_NE(plain.dpy, nullptr);

    // Nobody owns the selection yet.
    auto empty = ours->read(ctx);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), input::kClipboardNoTextText);

    ASSERT_TRUE(ours->write(ctx, kMixed).ok());
    EXPECT_EQ(plain.read(), kMixedLf);
    EXPECT_EQ(*ours->read(ctx), kMixedLf);

    // Another client takes the selection: we read its text.
    std::atomic<bool> stop{false};
    PlainClient owner(xvfb->display());
    std::thread serving([&] { owner.own("来自别的程序 🎉", stop); });
    std::this_thread::sleep_for(200ms);
    auto theirs = ours->read(ctx);
    stop = true;
    serving.join();
    ASSERT_TRUE(theirs) << theirs.error().text();
    EXPECT_EQ(*theirs, "来自别的程序 🎉");

    // An owner that does not answer is given up on.
    std::thread silent([&] {
        XSetSelectionOwner(owner.dpy, owner.clipboard, owner.win, CurrentTime);
        XFlush(owner.dpy);
    });
    silent.join();
    const auto t0 = std::chrono::steady_clock::now();
    auto noAnswer = ours->read(ctx);
    EXPECT_FALSE(noAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_F(X11Clipboard, OwnershipPassesAndEndsWithTheOwner) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->write(ctx, "from a").ok());
    EXPECT_EQ(*b->read(ctx), "from a");
    const auto before = a->sequence(ctx);
    ASSERT_TRUE(before);
    ASSERT_TRUE(b->write(ctx, "from b ✓").ok());
    EXPECT_EQ(*a->read(ctx), "from b ✓");
    // Another client taking the selection counts as a change.
    bool counted = false;
    for (int i = 0; i < 100 && !counted; ++i) {
        counted = *a->sequence(ctx) > *before;
        if (!counted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(counted);
    b.reset();  // the owner's connection closes: the selection has no owner
    auto gone = a->read(ctx);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), input::kClipboardNoTextText);

    // Refused texts change nothing.
    ASSERT_TRUE(a->write(ctx, "kept").ok());
    EXPECT_EQ(a->write(ctx, std::string(input::kClipboardTextLimit + 1, 'x')).error().text(), input::kClipboardTooLongText);
    EXPECT_EQ(*a->read(ctx), "kept");

    // An ended context is reported at once.
    auto ended = Context::withCancel(ctx);
    ended->cancel();
    EXPECT_TRUE(a->read(ended).error().is(errCanceled()));
}

// The gestures through the real input device: a focused window of a plain client sees Ctrl+V after
// the text is on the clipboard, and answers Ctrl+C by taking the selection, whose text the copy
// returns.
TEST_F(X11Clipboard, PasteAndCopyGesturesReachTheFocusedApplication) {
    auto device = input::New(xvfb->display());
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_TRUE((*device)->ClipboardAvailable());

    PlainClient app(xvfb->display());
    ASSERT_NE(app.dpy, nullptr);
    app.focus();
    XEvent ev;
    const KeyCode ctrl = XKeysymToKeycode(app.dpy, XStringToKeysym("Control_L"));
    const KeyCode v = XKeysymToKeycode(app.dpy, XStringToKeysym("v"));
    const KeyCode c = XKeysymToKeycode(app.dpy, XStringToKeysym("c"));

    ASSERT_TRUE((*device)->ClipboardPaste(ctx, "粘贴 ✓ 😀").ok());
    std::vector<std::pair<int, unsigned>> keys;
    while (keys.size() < 4 && app.nextEvent(ev, 3s)) {
        if (ev.type == KeyPress || ev.type == KeyRelease) keys.emplace_back(ev.type, ev.xkey.keycode);
    }
    EXPECT_EQ(keys, (std::vector<std::pair<int, unsigned>>{{KeyPress, ctrl}, {KeyPress, v}, {KeyRelease, v}, {KeyRelease, ctrl}}));
    // What the application reads on Ctrl+V.
    EXPECT_EQ(app.read(), "粘贴 ✓ 😀");

    // Ctrl+C: the application copies its selection.
    std::atomic<bool> stop{false};
    std::thread copier([&] {
        XEvent e;
        while (!stop) {
            if (!app.nextEvent(e, 50ms)) continue;
            if (e.type == KeyPress && e.xkey.keycode == c) {
                app.own("复制的内容 🎉", stop);
                return;
            }
        }
    });
    auto copied = (*device)->ClipboardCopy(Context::withTimeout(ctx, 2s));
    stop = true;
    copier.join();
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(*copied, "复制的内容 🎉");
}

// The X server goes away under a clipboard whose thread is waiting for events: the next use fails
// with the lost connection and closing the clipboard returns (Xlib would wait for good on a display
// whose event wait was cut by the loss).
TEST_F(X11Clipboard, AServerThatDiesLeavesAClipboardThatCloses) {
    auto c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->write(ctx, "before").ok());
    xvfb->process().stop();
    bool lost = false;
    for (int i = 0; i < 100 && !lost; ++i) {
        lost = !c->read(ctx).ok() && !c->write(ctx, "after").ok();
        if (!lost) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(lost) << "the clipboard still works without its X server";
    auto closed = std::async(std::launch::async, [c = std::move(c)]() mutable { c.reset(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "closing the clipboard hangs";
}

// File lists on the CLIPBOARD: ours as text/uri-list, the GNOME form and plain text to any client,
// another client's list (either form) to us, and the device's rules on what it reads: regular
// files only, folders alone refused, a clipboard of text only read as no files.
TEST_F(X11Clipboard, FileListsGoBothWays) {
    test::TempDir dir;
    const std::string a = (dir.path() / "报告 1.txt").string();
    const std::string b = (dir.path() / "photo%😀.bin").string();
    for (const auto& f : {a, b}) std::ofstream(f) << "x";
    const std::string folder = (dir.path() / "文件夹").string();
    std::filesystem::create_directory(folder);

    auto ours = open();
    auto other = open();
    ASSERT_TRUE(ours && other);
    ASSERT_TRUE(ours->writeFiles(ctx, {a, b}).ok());
    PlainClient plain(xvfb->display());
    ASSERT_NE(plain.dpy, nullptr);
    EXPECT_EQ(plain.read("text/uri-list"), input::fileUriList({a, b}));
    auto gnome = plain.read("x-special/gnome-copied-files");
    ASSERT_TRUE(gnome.has_value());
    EXPECT_TRUE(gnome->starts_with("copy\nfile://")) << *gnome;
    EXPECT_EQ(input::parseFileUriList(gnome->substr(5)), (std::vector<std::string>{a, b}));
    EXPECT_EQ(plain.read(), a + "\n" + b);
    auto back = other->readFiles(ctx);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, (std::vector<std::string>{a, b}));

    // Another client's list, in either form.
    for (const char* form : {"text/uri-list", "x-special/gnome-copied-files"}) {
        SCOPED_TRACE(form);
        std::atomic<bool> stop{false};
        PlainClient owner(xvfb->display());
        const std::string list = std::string(form).starts_with("x-") ? "cut\n" + input::fileUriList({b}) : input::fileUriList({b});
        std::thread serving([&] { owner.offer({{XInternAtom(owner.dpy, form, False), list}}, stop); });
        std::this_thread::sleep_for(200ms);
        auto theirs = ours->readFiles(ctx);
        stop = true;
        serving.join();
        ASSERT_TRUE(theirs) << theirs.error().text();
        EXPECT_EQ(*theirs, std::vector<std::string>{b});
    }

    // The device's reading rules.
    auto device = input::New(xvfb->display());
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_TRUE((*device)->ClipboardFilesAvailable());
    ASSERT_TRUE((*device)->ClipboardWriteFiles(ctx, {folder, a, (dir.path() / "missing").string(), b}).ok());
    auto files = (*device)->ClipboardReadFiles(ctx);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(*files, (std::vector<std::string>{a, b}));
    ASSERT_TRUE((*device)->ClipboardWriteFiles(ctx, {folder}).ok());
    EXPECT_EQ((*device)->ClipboardReadFiles(ctx).error().text(), input::kClipboardFolderText);
    ASSERT_TRUE(ours->write(ctx, "只是文字").ok());
    files = (*device)->ClipboardReadFiles(ctx);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_TRUE(files->empty());
    EXPECT_EQ((*device)->ClipboardWriteFiles(ctx, {"relative/x"}).error().text(), input::kClipboardBadPathText);
}

// The gestures with files: a focused application sees Ctrl+V with the list on the clipboard, and
// a copy whose application offers files brings the files, not their text.
TEST_F(X11Clipboard, FileGesturesReachTheFocusedApplication) {
    test::TempDir dir;
    const std::string a = (dir.path() / "甲.txt").string();
    std::ofstream(a) << "a";
    auto device = input::New(xvfb->display());
    ASSERT_TRUE(device) << device.error().text();
    PlainClient app(xvfb->display());
    ASSERT_NE(app.dpy, nullptr);
    app.focus();
    XEvent ev;
    const KeyCode v = XKeysymToKeycode(app.dpy, XStringToKeysym("v"));
    const KeyCode c = XKeysymToKeycode(app.dpy, XStringToKeysym("c"));

    ASSERT_TRUE((*device)->ClipboardPasteFiles(ctx, {a}).ok());
    bool sawV = false;
    while (!sawV && app.nextEvent(ev, 3s)) sawV = ev.type == KeyPress && ev.xkey.keycode == v;
    EXPECT_TRUE(sawV);
    EXPECT_EQ(app.read("text/uri-list"), input::fileUriList({a}));

    std::atomic<bool> stop{false};
    std::thread copier([&] {
        XEvent e;
        while (!stop) {
            if (!app.nextEvent(e, 50ms)) continue;
            if (e.type == KeyPress && e.xkey.keycode == c) {
                app.offer({{XInternAtom(app.dpy, "text/uri-list", False), input::fileUriList({a})}, {app.utf8, a}}, stop);
                return;
            }
        }
    });
    auto copied = (*device)->ClipboardCopyAny(Context::withTimeout(ctx, 2s));
    stop = true;
    copier.join();
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(copied->files, std::vector<std::string>{a});
    EXPECT_EQ(copied->text, "");
}
