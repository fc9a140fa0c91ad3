// X11 backend of damage-driven capture: DAMAGE for the changes, MIT-SHM for the copies.
#include "capture/damage_x11.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/trace.hpp"
#include "capture/process.hpp"

// Xlib defines macros such as Status and None: its headers come after every project header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace corvantis::capture {

using Clock = std::chrono::steady_clock;

namespace {

// Xlib reports protocol errors and a lost connection through process-wide handlers whose defaults
// end the process. Errors on our connections are noted on them; every other display goes to the
// handlers that were there before.
std::mutex gHandlerMu;
std::map<Display*, bool*> gOwned;  // the connection's "an error happened" flag
XErrorHandler gPreviousError = nullptr;
XIOErrorHandler gPreviousIOError = nullptr;
std::once_flag gInstalled;

int onXError(Display* dpy, XErrorEvent* ev) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(gHandlerMu);
        if (auto it = gOwned.find(dpy); it != gOwned.end()) {
            *it->second = true;
            return 0;
        }
        previous = gPreviousError;
    }
    return previous != nullptr ? previous(dpy, ev) : 0;
}

int onXIOError(Display* dpy) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(gHandlerMu);
        if (gOwned.contains(dpy)) return 0;  // the per-display exit handler marks it lost
        previous = gPreviousIOError;
    }
    return previous != nullptr ? previous(dpy) : 0;
}

void onConnectionLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// How often a wait looks where the pointer is (ms): motion is no damage.
constexpr std::int64_t kCursorLook = 8;

// The eventfd that ends a wait: shared with every waker handed out, so that a late waker writes to
// this descriptor and never to a number that was closed and reused.
struct wakeFd {
    int fd = -1;
    wakeFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~wakeFd() {
        if (fd >= 0) ::close(fd);
    }
    wakeFd(const wakeFd&) = delete;
    wakeFd& operator=(const wakeFd&) = delete;
    void signal() const {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    void clear() const {
        std::uint64_t n = 0;
        (void)!::read(fd, &n, sizeof n);
    }
};

}  // namespace

std::atomic<bool>& damageCaptureEnabled() {
    static std::atomic<bool> on{[] {
        const char* v = std::getenv("CORVANTIS_DAMAGE_CAPTURE");
        return v == nullptr || std::string_view(v) != "0";
    }()};
    return on;
}

struct damageGrabber::Impl {
    Display* dpy = nullptr;
    std::string name;
    MonitorArea area;
    int damageEvent = 0;
    int fixesEvent = 0;
    Damage damage = 0;
    XShmSegmentInfo shm{};
    bool attached = false;
    XImage* image = nullptr;
    std::shared_ptr<const wakeFd> wake;  // the context ended, or a waker was called
    bool xError = false;  // set by the error handler
    bool lost = false;    // set by the exit handler
    // The pointer, drawn into every frame as x11grab draws it: where it was last seen and which
    // cursor it wore. A move or a new cursor counts as a change of the area.
    bool cursor = false;  // XFIXES is there
    int cursorX = -1, cursorY = -1;
    bool cursorShape = false;  // the pointer wears another cursor

    ~Impl() {
        if (dpy != nullptr) {
            if (damage != 0 && !lost) XDamageDestroy(dpy, damage);
            if (attached && !lost) XShmDetach(dpy, &shm);
            if (image != nullptr) {
                image->data = nullptr;  // the segment is not Xlib's to free
                XDestroyImage(image);
            }
            XCloseDisplay(dpy);
            std::lock_guard lock(gHandlerMu);
            if (auto it = gOwned.find(dpy); it != gOwned.end() && it->second == &xError) gOwned.erase(it);
        }
        if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm.shmaddr);
    }

    Status usable() const {
        if (lost) return Error(fmt::format("X display {} connection lost", quoteText(name)));
        return {};
    }

    // Damage on the screen outside the grabbed area does not count.
    [[nodiscard]] bool touchesArea(const XRectangle& r) const {
        return r.x < area.x + area.width && area.x < r.x + r.width && r.y < area.y + area.height &&
               area.y < r.y + r.height;
    }

    // Reads the queued events; true when one of them is damage to the area.
    bool drain() {
        bool changed = false;
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (cursor && ev.type == fixesEvent + XFixesCursorNotify) {
                cursorShape = true;
                continue;
            }
            if (ev.type != damageEvent + XDamageNotify) continue;
            const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&ev);
            if (touchesArea(d->area)) changed = true;
        }
        if (changed) {
            // Back to empty, so that the next change is reported again.
            XDamageSubtract(dpy, damage, 0, 0);
            XFlush(dpy);
        }
        return changed;
    }

    // Whether the pointer moved or changed its cursor since the last look; notes what it sees. The
    // X server reports neither as damage, so it is looked at while waiting.
    bool cursorChanged() {
        if (!cursor) return false;
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy, RootWindow(dpy, DefaultScreen(dpy)), &root, &child, &x, &y, &wx, &wy, &mask)) return false;
        const bool changed = x != cursorX || y != cursorY || std::exchange(cursorShape, false);
        cursorX = x;
        cursorY = y;
        return changed && touchesArea({static_cast<short>(x - 64), static_cast<short>(y - 64), 128, 128});
    }

    // Draws the cursor (premultiplied ARGB) over the grabbed picture where it overlaps the area.
    void drawCursor() {
        if (!cursor) return;
        XFixesCursorImage* c = XFixesGetCursorImage(dpy);
        if (c == nullptr) return;
        auto* px = reinterpret_cast<std::uint8_t*>(shm.shmaddr);
        const int left = c->x - c->xhot - area.x, top = c->y - c->yhot - area.y;
        for (int j = std::max(0, -top); j < c->height && top + j < area.height; ++j) {
            for (int i = std::max(0, -left); i < c->width && left + i < area.width; ++i) {
                const auto argb = static_cast<std::uint32_t>(c->pixels[j * c->width + i]);
                const std::uint32_t a = argb >> 24;
                if (a == 0) continue;
                std::uint8_t* d = px + (static_cast<std::size_t>(top + j) * static_cast<std::size_t>(area.width) +
                                        static_cast<std::size_t>(left + i)) * 4;
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t src = (argb >> (8 * k)) & 0xff;  // d[0] blue, d[1] green, d[2] red
                    d[k] = static_cast<std::uint8_t>(src + (d[k] * (255 - a) + 127) / 255);
                }
            }
        }
        XFree(c);
    }
};

damageGrabber::damageGrabber() : impl_(std::make_unique<Impl>()) {}
damageGrabber::~damageGrabber() = default;

int damageGrabber::width() const { return impl_->area.width; }
int damageGrabber::height() const { return impl_->area.height; }

Result<std::unique_ptr<damageGrabber>> damageGrabber::Open(const grabArea& grab) {
    std::call_once(gInstalled, [] {
        gPreviousError = XSetErrorHandler(onXError);
        gPreviousIOError = XSetIOErrorHandler(onXIOError);
    });
    std::unique_ptr<damageGrabber> g(new damageGrabber());
    Impl& d = *g->impl_;
    d.name = grab.display;
    d.area = grab.area;
    if (d.area.width < 2 || d.area.height < 2) return Error("damage capture needs an area of at least 2x2");
    d.wake = std::make_shared<const wakeFd>();
    if (d.wake->fd < 0) return Error(fmt::format("eventfd: {}", std::strerror(errno)));
    d.dpy = XOpenDisplay(grab.display.c_str());
    if (d.dpy == nullptr) return Error(fmt::format("cannot open X display {}", quoteText(grab.display)));
    {
        std::lock_guard lock(gHandlerMu);
        gOwned[d.dpy] = &d.xError;
    }
    XSetIOErrorExitHandler(d.dpy, onConnectionLost, &d.lost);

    int errBase = 0;
    if (!XDamageQueryExtension(d.dpy, &d.damageEvent, &errBase)) return Error("the X server has no DAMAGE extension");
    if (!XShmQueryExtension(d.dpy)) return Error("the X server has no MIT-SHM extension");

    const int screen = DefaultScreen(d.dpy);
    Visual* visual = DefaultVisual(d.dpy, screen);
    const int depth = DefaultDepth(d.dpy, screen);
    if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff ||
        (depth != 24 && depth != 32)) {
        return Error(fmt::format("damage capture needs a 24-bit BGRX screen (depth {})", depth));
    }
    d.image = XShmCreateImage(d.dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &d.shm,
                              static_cast<unsigned>(d.area.width), static_cast<unsigned>(d.area.height));
    if (d.image == nullptr) return Error("XShmCreateImage failed");
    if (d.image->bits_per_pixel != 32 || d.image->byte_order != LSBFirst ||
        d.image->bytes_per_line != d.area.width * 4) {
        return Error("damage capture needs 32-bit little-endian pixels without row padding");
    }
    const std::size_t bytes = static_cast<std::size_t>(d.image->bytes_per_line) * static_cast<std::size_t>(d.area.height);
    d.shm.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (d.shm.shmid < 0) return Error(fmt::format("shmget: {}", std::strerror(errno)));
    d.shm.shmaddr = static_cast<char*>(::shmat(d.shm.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both sides have detached, even if we crash.
    ::shmctl(d.shm.shmid, IPC_RMID, nullptr);
    if (d.shm.shmaddr == reinterpret_cast<char*>(-1)) return Error(fmt::format("shmat: {}", std::strerror(errno)));
    d.image->data = d.shm.shmaddr;
    d.shm.readOnly = False;
    XShmAttach(d.dpy, &d.shm);
    XSync(d.dpy, False);
    if (d.xError) return Error("the X server cannot attach shared memory (MIT-SHM)");
    d.attached = true;

    int fixesError = 0;
    d.cursor = XFixesQueryExtension(d.dpy, &d.fixesEvent, &fixesError) != 0;
    if (d.cursor) XFixesSelectCursorInput(d.dpy, RootWindow(d.dpy, screen), XFixesDisplayCursorNotifyMask);

    d.damage = XDamageCreate(d.dpy, RootWindow(d.dpy, screen), XDamageReportNonEmpty);
    XSync(d.dpy, False);
    if (d.xError) return Error("the X server refused a DAMAGE object on the root window");
    if (auto st = d.usable(); !st) return st.error();
    return g;
}

Result<bool> damageGrabber::waitForChange(const Ctx& ctx, Clock::time_point until) {
    Impl& d = *impl_;
    ContextHook wakeOnEnd(ctx, [wake = d.wake] { wake->signal(); });
    for (;;) {
        if (auto e = ctx->err()) return *e;
        if (auto st = d.usable(); !st) return st.error();
        if (d.drain()) return true;
        if (d.cursorChanged()) return true;
        if (auto st = d.usable(); !st) return st.error();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{ConnectionNumber(d.dpy), POLLIN, 0}, {d.wake->fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), d.cursor ? kCursorLook : 60000)));
        if (n < 0 && errno != EINTR) return Error(fmt::format("poll X connection: {}", std::strerror(errno)));
        if ((fds[1].revents & POLLIN) != 0) {
            d.wake->clear();
            if (auto e = ctx->err()) return *e;
            return d.drain();
        }
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            XNoOp(d.dpy);
            XFlush(d.dpy);  // lets Xlib notice the loss and call the exit handler
        }
    }
}

std::function<void()> damageGrabber::waker() const {
    return [wake = impl_->wake] { wake->signal(); };
}

Result<std::span<const std::uint8_t>> damageGrabber::grab() {
    Impl& d = *impl_;
    if (auto st = d.usable(); !st) return st.error();
    d.xError = false;
    const Bool ok = XShmGetImage(d.dpy, RootWindow(d.dpy, DefaultScreen(d.dpy)), d.image, d.area.x, d.area.y, AllPlanes);
    if (auto st = d.usable(); !st) return st.error();
    // A mode change that shrank the screen under the area makes the copy fail: capture restarts
    // and reads the new layout.
    if (!ok || d.xError) return Error(fmt::format("XShmGetImage of {}x{}+{}+{} failed", d.area.width,
                                                  d.area.height, d.area.x, d.area.y));
    d.drawCursor();
    const auto bytes = static_cast<std::size_t>(d.image->bytes_per_line) * static_cast<std::size_t>(d.area.height);
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d.shm.shmaddr), bytes);
}

namespace {

// How long the changes must pause before a grab, and the most a grab waits for that pause.
constexpr auto kSettleQuiet = std::chrono::milliseconds(1);
constexpr auto kSettleLimit = std::chrono::milliseconds(4);

// The IVF stream FFmpeg reads (ffmpegArgs): a 32-byte file header, then per frame its size and its
// 64-bit stamp before the pixels, all little-endian. The time base is the RTP clock, 1/90000; the
// codec tag is the raw tag of bgr0.
constexpr std::size_t kIvfHeader = 32;
constexpr std::size_t kIvfFrameHeader = 12;

void putLE(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kIvfHeader> ivfHeader(int width, int height) {
    std::array<std::uint8_t, kIvfHeader> h{'D', 'K', 'I', 'F'};
    putLE(&h[4], 0, 2);  // version
    putLE(&h[6], kIvfHeader, 2);
    h[8] = 'B';
    h[9] = 'G';
    h[10] = 'R';
    h[11] = 0;
    putLE(&h[12], static_cast<std::uint64_t>(width), 2);
    putLE(&h[14], static_cast<std::uint64_t>(height), 2);
    putLE(&h[16], 90000, 4);  // time base denominator
    putLE(&h[20], 1, 4);      // and numerator
    return h;                 // frame count and the reserved word stay 0
}

}  // namespace

void encoderRateBuffer::frameOut(std::size_t bytes) {
    std::lock_guard lock(mu_);
    missingBits_ = std::clamp(missingBits_ + 8.0 * static_cast<double>(bytes) - frameBits_, 0.0, bufferBits_);
}

bool encoderRateBuffer::refilled() {
    std::lock_guard lock(mu_);
    return missingBits_ <= frameBits_;
}

std::uint64_t frameStamp::next(Clock::duration sinceStart, bool key) {
    auto ticks = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count()) * 9 / 100);
    ticks &= ~std::uint64_t{1};
    if (started_ && ticks <= lastEven_) ticks = lastEven_ + 2;
    started_ = true;
    lastEven_ = ticks;
    return key ? ticks + 1 : ticks;
}

Status feedFrames(const Ctx& ctx, damageGrabber& grabber, int fd, const feedSettings& settings) {
    pipeSignalBlock noSignal;
    const bool traced = trace::framesEnabled();
    keyFrameRequests* keyFrames = settings.keyFrames;
    if (keyFrames != nullptr) keyFrames->setWaker(grabber.waker());
    ScopeExit noWaker([keyFrames] {
        if (keyFrames != nullptr) keyFrames->setWaker({});
    });
    const auto failed = [&ctx](const Error& e) {
        return ctx->err() ? Status(*ctx->err()) : Status(wrap("write frame to FFmpeg: %w", e));
    };
    if (auto st = writeAll(fd, ivfHeader(grabber.width(), grabber.height())); !st) return failed(st.error());

    const auto minGap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / std::max(1, settings.fps);
    Clock::time_point start{};
    frameStamp stamps;
    Clock::time_point last{};        // no frame yet: the first one goes at once
    Clock::time_point lastChange{};  // the last grab that followed a change
    Clock::time_point lingerEnd{};   // frames at the frame rate until then
    int sinceChange = 0;             // frames written after the last change's
    bool pending = true;
    bool damaged = false;
    for (;;) {
        // A request for a key frame is answered by the next grab, which comes as soon as the frame
        // rate allows even on an unchanged screen.
        if (keyFrames != nullptr && keyFrames->pending()) pending = true;
        // Changes are grabbed at most at the frame rate; a frame that only lingers after one does not
        // hold the next change back.
        const auto now = Clock::now();
        const auto gapFrom = damaged ? lastChange : last;
        if (pending && now - gapFrom >= minGap) {
            // A client's drawing reaches the server as a run of requests, and a grab in its middle
            // shows half a picture: wait until the changes pause for a moment, within a bound.
            const auto settleEnd = now + kSettleLimit;
            if (damaged) {
                lastChange = now;
                lingerEnd = now + settings.linger;
                sinceChange = 0;
            } else {
                ++sinceChange;
            }
            while (damaged) {
                auto more = grabber.waitForChange(ctx, std::min(Clock::now() + kSettleQuiet, settleEnd));
                if (!more) return more.error();
                damaged = *more && Clock::now() < settleEnd;
            }
            const auto grabAt = Clock::now();
            const auto grabStart = std::chrono::system_clock::now();
            auto frame = grabber.grab();
            if (!frame) return frame.error();
            if (start == Clock::time_point{}) start = grabAt;
            const bool key = keyFrames != nullptr && keyFrames->take();
            const std::uint64_t stamp = stamps.next(grabAt - start, key);
            if (traced) {
                log::info("[frame-trace] grab at={} took={} key={}", trace::wallMicros(grabStart),
                          trace::wallMicros(std::chrono::system_clock::now()) - trace::wallMicros(grabStart), key);
            }
            last = Clock::now();
            pending = false;
            std::array<std::uint8_t, kIvfFrameHeader> header{};
            putLE(&header[0], frame->size(), 4);
            putLE(&header[4], stamp, 8);
            if (auto st = writeAll(fd, header); !st) return failed(st.error());
            if (auto st = writeAll(fd, *frame); !st) return failed(st.error());
            continue;
        }
        // Changed or lingering: wait out the frame gap, gathering further changes into the same
        // frame. Unchanged: wait for a change, a request or the repeat.
        // Lingering also ends once the encoder's rate buffer is full again, which a small change
        // reaches after a frame or two, and the encoder is left free for the next change. The
        // buffer is known with the frame after the change's written: FFmpeg reads it once the
        // change's frame is out.
        if (last < lingerEnd && sinceChange > 0 && settings.rateBuffer != nullptr &&
            settings.rateBuffer->refilled()) {
            lingerEnd = last;
        }
        const bool lingering = last < lingerEnd;
        const auto until = pending || lingering ? gapFrom + minGap : last + kIdleRepeat;
        auto changed = grabber.waitForChange(ctx, until);
        if (!changed) return changed.error();
        if (*changed) damaged = true;
        if (*changed || Clock::now() >= until) pending = true;
    }
}

}  // namespace corvantis::capture
