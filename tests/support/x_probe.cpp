// corvantis-x-probe: an X client that covers the screen with one focused window and reports, one
// line each, the pointer and key input it receives. Tests drive a desktop from the outside (XTest,
// a viewer) and read what a real application on it would have seen.
//
//   corvantis-x-probe [--display :N] [--fill RRGGBB]
//
// stdout (flushed per line):
//   ready <width> <height>
//   motion <x> <y>
//   button <down|up> <n> <x> <y>        n: X button 1..7 (4..7 are wheel notches)
//   key <down|up> <keycode> <name>      name of the unshifted keysym ("a", "Control_L"); a held
//                                       key repeats as further "down" lines, so "up" is always a
//                                       real release
//   pointer <x> <y>                     answer to the stdin line "pointer"
//   focused                             answer to the stdin line "focus"
//
// Like an ordinary application it also uses the CLIPBOARD selection (UTF-8 text; <hex> is the
// text's bytes in hexadecimal, so that any text fits on one line):
//   pasted <hex> | pasted-none          Ctrl+V: the clipboard's text as the window read it
//   copied                              Ctrl+C: the window took the clipboard with its selection
//   owned                               answer to "clipboard-set <hex>": the window holds the text
//   clipboard <hex> | clipboard-none    answer to "clipboard-get"
//   selection                           answer to "select <hex>": what the next Ctrl+C copies
// A file manager's copy: "clipboard-set-files <hex>" (answered "owned") and "select-files <hex>"
// (answered "selection") offer the text as text/uri-list as well as text.
// Ends with 0 on stdin EOF or SIGTERM; 1 when the display cannot be used; 2 on a bad argument.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int stopPipe[2] = {-1, -1};

void onTerm(int) {
    char c = 0;
    [[maybe_unused]] auto n = write(stopPipe[1], &c, 1);
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool parseFill(const std::string& s, unsigned& r, unsigned& g, unsigned& b) {
    if (s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 16);
    r = (v >> 16) & 0xff;
    g = (v >> 8) & 0xff;
    b = v & 0xff;
    return true;
}

std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool fromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return true;
}

// The CLIPBOARD as one application window uses it: it owns the selection with a text and answers
// requests for it, or asks the owner for UTF-8 text (the answer arrives as SelectionNotify).
struct Clipboard {
    Display* dpy;
    Window win;
    Atom clipboard, utf8, targets, property, uriList;
    std::string owned;       // the text on offer while we own the selection
    bool ownedFiles = false;  // also offered as text/uri-list
    std::string selection;   // what Ctrl+C copies
    bool selectionFiles = false;
    const char* asking = nullptr;  // the reply word of the read under way ("pasted", "clipboard")

    Clipboard(Display* d, Window w)
        : dpy(d), win(w), clipboard(XInternAtom(d, "CLIPBOARD", False)), utf8(XInternAtom(d, "UTF8_STRING", False)),
          targets(XInternAtom(d, "TARGETS", False)), property(XInternAtom(d, "X_PROBE_CLIPBOARD", False)),
          uriList(XInternAtom(d, "text/uri-list", False)) {}

    void own(const std::string& text, Time when, bool files = false) {
        owned = text;
        ownedFiles = files;
        XSetSelectionOwner(dpy, clipboard, win, when);
        XFlush(dpy);
    }
    void ask(const char* word, Time when) {
        asking = word;
        XDeleteProperty(dpy, win, property);
        XConvertSelection(dpy, clipboard, utf8, property, win, when);
        XFlush(dpy);
    }
    void answered(const XSelectionEvent& ev) {
        if (asking == nullptr || ev.requestor != win) return;
        const char* word = asking;
        asking = nullptr;
        if (ev.property == None) {
            say("%s-none", word);
            return;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy, win, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
        std::string text;
        if (data != nullptr) {
            if (format == 8) text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        say("%s %s", word, toHex(text).c_str());
    }
    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom prop = req.property != None ? req.property : req.target;
        if (req.selection == clipboard && req.target == targets) {
            const Atom offered[] = {targets, utf8, uriList};
            XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), ownedFiles ? 3 : 2);
            reply.property = prop;
        } else if (req.selection == clipboard && (req.target == utf8 || (ownedFiles && req.target == uriList))) {
            XChangeProperty(dpy, req.requestor, prop, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(owned.data()), static_cast<int>(owned.size()));
            reply.property = prop;
        }
        XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy);
    }
};

void takeFocus(Display* dpy, Window w) {
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
}

}  // namespace

int main(int argc, char** argv) {
    std::string display;
    std::string fill = "202020";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--display" || a == "--fill") && i + 1 < argc) {
            (a == "--display" ? display : fill) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--display :N] [--fill RRGGBB]\n", argv[0]);
            return 2;
        }
    }
    unsigned r = 0, g = 0, b = 0;
    if (!parseFill(fill, r, g, b)) {
        std::fprintf(stderr, "x-probe: bad --fill \"%s\" (want RRGGBB)\n", fill.c_str());
        return 2;
    }

    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (dpy == nullptr) {
        const char* env = std::getenv("DISPLAY");
        std::fprintf(stderr, "x-probe: cannot open display \"%s\"\n",
                     display.empty() ? (env ? env : "") : display.c_str());
        return 1;
    }
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    int width = DisplayWidth(dpy, screen);
    int height = DisplayHeight(dpy, screen);

    XColor colour{};
    colour.red = static_cast<unsigned short>(r * 257);
    colour.green = static_cast<unsigned short>(g * 257);
    colour.blue = static_cast<unsigned short>(b * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    unsigned long pixel = BlackPixel(dpy, screen);
    if (XAllocColor(dpy, DefaultColormap(dpy, screen), &colour)) pixel = colour.pixel;

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = pixel;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask;
    Window win = XCreateWindow(dpy, root, 0, 0, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy, win, "corvantis-x-probe");
    // Without this the server's auto-repeat shows a held key as release/press pairs, and a test
    // could not tell a real release from a repeat.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(dpy, True, &detectable);
    if (!detectable) std::fprintf(stderr, "x-probe: detectable auto-repeat unsupported; repeats show as up/down pairs\n");
    XMapRaised(dpy, win);
    XFlush(dpy);

    // Wait for the map before focusing: focus on an unmapped window is a BadMatch.
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify && ev.xmap.window == win) break;
    }
    takeFocus(dpy, win);

    if (pipe(stopPipe) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    Clipboard clip(dpy, win);
    say("ready %d %d", width, height);

    std::string pending;  // stdin bytes not yet ending in a line feed
    bool stdinOpen = true;
    int xfd = ConnectionNumber(dpy);
    for (;;) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            switch (ev.type) {
                case MotionNotify:
                    say("motion %d %d", ev.xmotion.x_root, ev.xmotion.y_root);
                    break;
                case ButtonPress:
                case ButtonRelease:
                    say("button %s %u %d %d", ev.type == ButtonPress ? "down" : "up", ev.xbutton.button,
                        ev.xbutton.x_root, ev.xbutton.y_root);
                    break;
                case KeyPress:
                case KeyRelease: {
                    KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
                    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
                    say("key %s %u %s", ev.type == KeyPress ? "down" : "up", ev.xkey.keycode,
                        name ? name : "NoSymbol");
                    const bool ctrl = (ev.xkey.state & ControlMask) != 0;
                    if (ev.type == KeyPress && ctrl && sym == XK_v) clip.ask("pasted", ev.xkey.time);
                    if (ev.type == KeyPress && ctrl && sym == XK_c) {
                        clip.own(clip.selection, ev.xkey.time, clip.selectionFiles);
                        say("copied");
                    }
                    break;
                }
                case SelectionRequest:
                    clip.serve(ev.xselectionrequest);
                    break;
                case SelectionClear:
                    clip.owned.clear();
                    break;
                case SelectionNotify:
                    clip.answered(ev.xselection);
                    break;
                default:
                    break;
            }
        }
        if (!stdinOpen) break;

        pollfd fds[3] = {{xfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        int n = poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            std::fprintf(stderr, "x-probe: the display connection closed\n");
            return 1;
        }
        if (fds[1].revents != 0) {
            char buf[256];
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) {
                stdinOpen = false;  // drain what X has queued, then end
                XSync(dpy, False);
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(got));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line == "pointer") {
                    Window rootRet, child;
                    int rx = 0, ry = 0, wx = 0, wy = 0;
                    unsigned mask = 0;
                    XQueryPointer(dpy, root, &rootRet, &child, &rx, &ry, &wx, &wy, &mask);
                    say("pointer %d %d", rx, ry);
                } else if (line == "focus") {
                    takeFocus(dpy, win);
                    say("focused");
                } else if (line.starts_with("clipboard-set") || line.starts_with("select")) {
                    std::string text;
                    const std::string command = line.substr(0, line.find(' '));
                    const bool set = command.starts_with("clipboard-set");
                    const bool files = command.ends_with("-files");
                    if (line.find(' ') == std::string::npos || !fromHex(line.substr(line.find(' ') + 1), text)) {
                        std::fprintf(stderr, "x-probe: bad hex in \"%s\"\n", line.c_str());
                    } else if (set) {
                        clip.own(text, CurrentTime, files);
                        say("owned");
                    } else {
                        clip.selection = text;
                        clip.selectionFiles = files;
                        say("selection");
                    }
                } else if (line == "clipboard-get") {
                    clip.ask("clipboard", CurrentTime);
                } else if (!line.empty()) {
                    std::fprintf(stderr, "x-probe: unknown command \"%s\"\n", line.c_str());
                }
            }
        }
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    return 0;
}
