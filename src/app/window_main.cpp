#include "app/window_main.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/bindings_autostart.hpp"
#include "app/bindings_bridge.hpp"
#include "app/bindings_clipboard.hpp"
#include "app/page_console.hpp"
#include "app/tray_icon.hpp"
#include "app/window_sizes.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "update/updater.hpp"

#ifndef CORVANTIS_VBCABLE_URL
#define CORVANTIS_VBCABLE_URL ""
#endif

namespace corvantis::app {

bool displayReachable();  // window_display_x11.cpp

namespace {

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QUrl originOf(const QUrl& page) { return page.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment); }

// How long after the user's last click or key press in the view a link navigation counts as theirs.
constexpr auto kUserGestureWindow = std::chrono::seconds(1);

// The page of our own origin: media capture, pointer lock and element fullscreen are granted to it
// alone, without asking anyone.
class TavimorPage : public QWebEnginePage {
public:
    TavimorPage(QWebEngineProfile* profile, QUrl origin, QObject* parent)
        : QWebEnginePage(profile, parent), origin_(std::move(origin)) {
        connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& o, Feature f) {
            const bool ours = sameOrigin(o, origin_);
            const bool wanted = f == MediaAudioCapture || f == MediaVideoCapture || f == MediaAudioVideoCapture ||
                                f == MouseLock;
            setFeaturePermission(o, f, ours && wanted ? PermissionGrantedByUser : PermissionDeniedByUser);
        });
        connect(this, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest r) {
            if (sameOrigin(r.origin(), origin_)) {
                r.accept();  // the element fills the view; the window itself follows corvantisFullscreen
            } else {
                r.reject();
            }
        });
    }

    void noteUserInput() { lastInput_ = std::chrono::steady_clock::now(); }

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override {
        PageConsoleLevel to = PageConsoleLevel::Info;
        if (level == WarningMessageLevel) to = PageConsoleLevel::Warning;
        if (level == ErrorMessageLevel) to = PageConsoleLevel::Error;
        const auto out = pageConsoleLine(to, message.toStdString(), line, source.toStdString());
        log::write(out.level, out.text);
    }

    // The view shows our own page and nothing else (frames included): a foreign document would
    // reach the bindings. An http(s) link the user has just clicked opens in the system browser;
    // anything else (a script's navigation, a form, a redirect, another scheme) goes nowhere.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (sameOrigin(url, origin_)) return true;
        const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
        const bool byUser = std::chrono::steady_clock::now() - lastInput_ < kUserGestureWindow;
        const auto shown = url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
        if (web && isMainFrame && type == NavigationTypeLinkClicked && byUser) {
            log::info("[app] opening {} in the system browser", shown.toStdString());
            QDesktopServices::openUrl(url);
        } else {
            log::warn("[app] refused navigation to {}", shown.toStdString());
        }
        return false;
    }

private:
    QUrl origin_;
    std::chrono::steady_clock::time_point lastInput_{};
};

Qt::Edges toQtEdges(std::uint8_t e) {
    Qt::Edges q;
    if (e & kEdgeLeft) q |= Qt::LeftEdge;
    if (e & kEdgeTop) q |= Qt::TopEdge;
    if (e & kEdgeRight) q |= Qt::RightEdge;
    if (e & kEdgeBottom) q |= Qt::BottomEdge;
    return q;
}

Qt::CursorShape edgeCursor(std::uint8_t e) {
    const bool l = e & kEdgeLeft, t = e & kEdgeTop, r = e & kEdgeRight, b = e & kEdgeBottom;
    if ((t && l) || (b && r)) return Qt::SizeFDiagCursor;
    if ((t && r) || (b && l)) return Qt::SizeBDiagCursor;
    if (l || r) return Qt::SizeHorCursor;
    return Qt::SizeVerCursor;
}

// {"vk", "ctrl", "alt", "shift", "meta"}; anything unusable reads as no shortcut (vk 0).
NativeShortcut shortcutFromJson(const QJsonArray& args, qsizetype i) {
    if (i >= args.size() || !args.at(i).isObject()) return {};
    const QJsonObject o = args.at(i).toObject();
    const double vk = o.value(QStringLiteral("vk")).toDouble(0);
    if (!(vk >= 0 && vk <= 4294967295.0) || vk != static_cast<double>(static_cast<std::uint32_t>(vk))) return {};
    return {static_cast<std::uint32_t>(vk), o.value(QStringLiteral("ctrl")).toBool(),
            o.value(QStringLiteral("alt")).toBool(), o.value(QStringLiteral("shift")).toBool(),
            o.value(QStringLiteral("meta")).toBool()};
}

// The guard's watcher thread posts a restore to the window as long as the window exists.
struct ActivationTarget {
    std::mutex mu;
    MainWindow* window = nullptr;
};

}  // namespace

MainWindow::MainWindow(const WindowOptions& opts, QWebEngineProfile* profile, const QIcon& icon)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), dataRoot_(opts.dataRoot) {
    setWindowTitle(qtext(kBrandTitle));
    setWindowIcon(icon);
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    view_ = new QWebEngineView(this);
    const QUrl page(QString::fromStdString(opts.pageUrl));
    page_ = new TavimorPage(profile, originOf(page), view_);
    view_->setPage(page_);
    layout->addWidget(view_);

    // Sizes in logical pixels: the toolkit applies the screen's scale factor itself.
    QScreen* screen = QGuiApplication::primaryScreen();
    std::optional<AreaSize> work;
    QRect avail;
    if (screen != nullptr) {
        avail = screen->availableGeometry();
        work = AreaSize{avail.width(), avail.height()};
    }
    const WindowSizes s = windowSizes(96, work);
    resize(s.width, s.height);
    setMinimumSize(s.minWidth, s.minHeight);
    if (screen != nullptr) move(avail.x() + (avail.width() - s.width) / 2, avail.y() + (avail.height() - s.height) / 2);

    qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
    if (grabbing_ && windowHandle() != nullptr) windowHandle()->setKeyboardGrabEnabled(false);
}

bool MainWindow::windowAction(const std::string& action) {
    if (action == "drag") {
        if ((QGuiApplication::mouseButtons() & Qt::LeftButton) && !fullscreen_) {
            if (windowHandle() == nullptr || !windowHandle()->startSystemMove()) {
                if (!isMaximized()) startTracking(true, 0);
            }
        }
    } else if (action == "toggleMaximize") {
        if (isMaximized()) {
            showNormal();
        } else {
            showMaximized();
        }
    } else if (action == "minimize") {
        showMinimized();
    } else if (action == "close") {
        hideToTray();
    } else if (action == "quit") {
        quitApp();
        return false;
    } else if (action == "open-logs") {
        // No file manager call selects a file portably: the folder opens.
        if (!dataRoot_.empty()) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString((dataRoot_ / "logs").string())));
        }
    } else if (action == "open-vbcable") {
        const std::string_view url = CORVANTIS_VBCABLE_URL;
        if (!url.empty()) QDesktopServices::openUrl(QUrl(qtext(url)));
    }
    return isMaximized();
}

Status MainWindow::setFullscreen(bool on) {
    if (on == fullscreen_) return {};
    if (on) {
        if (windowHandle() == nullptr) return wrap("无法取得窗口位置：%w", Error("the window has no native window"));
        QScreen* s = windowHandle()->screen();
        if (s == nullptr) return wrap("无法取得当前显示器：%w", Error("no screen holds the window"));
        keptStates_ = windowState() & ~(Qt::WindowMinimized | Qt::WindowFullScreen | Qt::WindowActive);
        keptGeometry_ = isMaximized() ? normalGeometry() : geometry();
        fullscreen_ = true;
        setWindowState((windowState() & ~Qt::WindowMaximized) | Qt::WindowFullScreen);
        // Without a window manager nobody else places a fullscreen window: cover the whole screen
        // (not its work area) ourselves.
        setGeometry(s->geometry());
        raise();
        log::info("[app] native fullscreen on");
        return {};
    }
    fullscreen_ = false;
    setWindowState(Qt::WindowNoState);
    setGeometry(keptGeometry_);
    if (keptStates_ & Qt::WindowMaximized) setWindowState(Qt::WindowMaximized);
    log::info("[app] native fullscreen off");
    return {};
}

void MainWindow::hideToTray() {
    if (tray_ != nullptr && tray_->installed()) {
        hide();
        updateKeyboardGrab();
        log::info("[app] window hidden to the tray");
        return;
    }
    // Without an icon there would be no way back: the program ends instead.
    quitApp();
}

void MainWindow::restoreFromTray() {
    if (!isVisible()) show();
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
    log::info("[app] window restored");
}

void MainWindow::quitApp() {
    if (quitting_) return;
    quitting_ = true;
    log::info("[app] quitting");
    if (tray_ != nullptr) tray_->remove();
    close();
    // Posted: the loop may not be running yet (quit before it starts would be lost).
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void MainWindow::setKeyboardHook(bool on) {
    hook_.setEnabled(on);
    updateKeyboardGrab();
}

void MainWindow::updateKeyboardGrab() {
    const bool want = hook_.enabled() && isVisible() && isActiveWindow();
    if (want == grabbing_ || windowHandle() == nullptr) return;
    if (!want) {
        windowHandle()->setKeyboardGrabEnabled(false);
        grabbing_ = false;
        log::info("[app] keyboard released");
        return;
    }
    // Only the platform grab: key events keep going to the focused widget (the web view).
    grabbing_ = windowHandle()->setKeyboardGrabEnabled(true);
    log::info("[app] {}", grabbing_ ? "keyboard grabbed" : "keyboard grab refused by the display server");
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (quitting_) {
        event->accept();
        return;
    }
    event->ignore();
    hideToTray();
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) view_->setFocus(Qt::ActiveWindowFocusReason);
        updateKeyboardGrab();
    }
    QWidget::changeEvent(event);
}

bool MainWindow::ownsWidget(QObject* o) const {
    return o != nullptr && o->isWidgetType() && static_cast<QWidget*>(o)->window() == this;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (!ownsWidget(watched)) break;
            if (event->type() == QEvent::KeyPress) static_cast<TavimorPage*>(page_)->noteUserInput();
            return onKey(static_cast<QKeyEvent*>(event));
            break;
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            if (!ownsWidget(watched)) break;
            if (event->type() == QEvent::MouseButtonRelease) static_cast<TavimorPage*>(page_)->noteUserInput();
            return onMouse(watched, static_cast<QMouseEvent*>(event));
            break;
        default:
            break;
    }
    return false;
}

bool MainWindow::onKey(QKeyEvent* e) {
    const Qt::KeyboardModifiers m = e->modifiers();
    const KeyModifiers mods{(m & Qt::ControlModifier) != 0, (m & Qt::AltModifier) != 0, (m & Qt::ShiftModifier) != 0,
                            (m & Qt::MetaModifier) != 0};
    const bool press = e->type() == QEvent::KeyPress;
    const HookDecision d = hook_.onKey(vkFromX11Keycode(e->nativeScanCode()), press, mods, isActiveWindow(),
                                       !press && e->isAutoRepeat());
    if (d.switchTo) callPageFunction(page_, "__tavimorSwitchSession", QJsonArray{QString::fromStdString(*d.switchTo)});
    if (d.nativeKey) callPageFunction(page_, "__tavimorNativeKey", QJsonArray{QString::fromStdString(*d.nativeKey), d.press});
    return d.swallow;
}

void MainWindow::startTracking(bool move, std::uint8_t edges) {
    track_ = move ? Track::Move : Track::Resize;
    trackEdges_ = edges;
    // From where the button went down: by now the pointer may be far from there.
    trackStart_ = lastPress_;
    trackGeometry_ = geometry();
}

bool MainWindow::onMouse(QObject* watched, QMouseEvent* e) {
    auto* w = static_cast<QWidget*>(watched);
    const QPoint global = e->globalPosition().toPoint();
    if (e->type() == QEvent::MouseButtonPress && e->button() == Qt::LeftButton) lastPress_ = global;
    if (track_ != Track::None) {
        if (e->type() == QEvent::MouseButtonRelease) {
            track_ = Track::None;
            return false;  // the page still sees its button go up
        }
        if (e->type() != QEvent::MouseMove) return true;
        const QPoint d = global - trackStart_;
        if (track_ == Track::Move) {
            move(trackGeometry_.topLeft() + d);
            return true;
        }
        QRect g = trackGeometry_;
        const QSize min = minimumSize();
        if (trackEdges_ & kEdgeLeft) g.setLeft(std::min(g.left() + d.x(), g.right() + 1 - min.width()));
        if (trackEdges_ & kEdgeRight) g.setRight(std::max(g.right() + d.x(), g.left() - 1 + min.width()));
        if (trackEdges_ & kEdgeTop) g.setTop(std::min(g.top() + d.y(), g.bottom() + 1 - min.height()));
        if (trackEdges_ & kEdgeBottom) g.setBottom(std::max(g.bottom() + d.y(), g.top() - 1 + min.height()));
        setGeometry(g);
        return true;
    }

    const QRect g = geometry();
    const std::uint8_t edges = resizeEdges({g.left(), g.top(), g.left() + g.width(), g.top() + g.height()}, global.x(),
                                           global.y(), kResizeBorder, isMaximized(), fullscreen_);
    if (e->type() == QEvent::MouseMove && e->buttons() == Qt::NoButton) {
        if (edges != kEdgeNone) {
            if (!borderCursor_) {
                borderCursor_ = true;
                savedCursor_ = w->cursor();
            }
            w->setCursor(edgeCursor(edges));
            return true;  // the page keeps its own cursor state for when the pointer comes back
        }
        if (borderCursor_) {
            borderCursor_ = false;
            w->setCursor(savedCursor_);
        }
        return false;
    }
    if (e->type() == QEvent::MouseButtonPress && e->button() == Qt::LeftButton && edges != kEdgeNone) {
        if (windowHandle() == nullptr || !windowHandle()->startSystemResize(toQtEdges(edges))) {
            startTracking(false, edges);
        }
        return true;
    }
    return false;
}

Status runWindow(int& argc, char** argv, const WindowOptions& opts) {
    if (!displayReachable()) return Error(std::string(kWindowFailedText));
    // Developer tools stay off: no remote debugging port, whatever the environment says.
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Tavimor"));

    QIcon icon(QStringLiteral(":/tavimor/brand/tavimor-app-icon.png"));
    QApplication::setWindowIcon(icon);

    const std::filesystem::path engineDir = opts.dataRoot / "WebEngine";
    std::error_code ec;
    std::filesystem::create_directories(engineDir, ec);
    if (ec) return wrap("无法准备本机应用目录：%w", Error(ec.message()));

    auto profile = std::make_unique<QWebEngineProfile>(QStringLiteral("Tavimor"));
    profile->setPersistentStoragePath(QString::fromStdString(engineDir.string()));
    profile->setCachePath(QString::fromStdString((engineDir / "cache").string()));
    profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    profile->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);

    auto target = std::make_shared<ActivationTarget>();
    {
        NativeBridge bridge;
        std::unique_ptr<MainWindow> window;
        std::unique_ptr<TrayIcon> tray;
        window = std::make_unique<MainWindow>(opts, profile.get(), icon);
        MainWindow* w = window.get();

        // The frame: the tray icon and the window actions.
        tray = std::make_unique<TrayIcon>(
            icon, [w] { w->restoreFromTray(); }, [w] { w->quitApp(); });
        w->setTray(tray.get());
        tray->install();
        if (auto s = bridge.bind(kWindowBinding, [w](const QJsonArray& a) {
                return BindingAnswer::of(w->windowAction(argText(a, 0).toStdString()));
            });
            !s) {
            return s;
        }
        if (auto s = bridge.bind(kFullscreenBinding, [w](const QJsonArray& a) {
                if (auto r = w->setFullscreen(argBool(a, 0)); !r) return BindingAnswer::failed(r.error());
                return BindingAnswer::of(true);
            });
            !s) {
            return s;
        }

        // Auto start: only for a page that carries the desktop key.
        const std::string desktopKey = desktopKeyFromPageUrl(opts.pageUrl);
        if (desktopKey.empty()) return Error("无法初始化开机自启设置");
        const std::filesystem::path exeOverride = opts.executable;
        if (auto s = bridge.bind(kAutoStartBinding, [desktopKey, exeOverride](const QJsonArray& a) {
                const Result<std::filesystem::path> exe =
                    exeOverride.empty() ? platform::executablePath() : Result<std::filesystem::path>(exeOverride);
                AutoStartAnswer r = autoStartCall(argText(a, 0).toStdString(), argText(a, 1).toStdString(),
                                                  desktopKey, autoStartFile(), exe);
                if (r.error) return BindingAnswer::failed(*r.error);
                return BindingAnswer::of(r.on);
            });
            !s) {
            return s;
        }

        // This computer's clipboard text, for the page's clipboard gestures and its copy buttons.
        auto clipboard = opts.clipboard ? opts.clipboard : std::make_shared<input::LocalClipboard>();
        if (auto s = clipboard->Open(); !s) return wrap("无法初始化本机剪贴板：%w", s.error());
        if (auto s = bridge.bind(kClipboardBinding, [clipboard, desktopKey](const QJsonArray& a) {
                auto r = clipboardCall(argText(a, 0).toStdString(), argText(a, 1).toStdString(),
                                       argText(a, 2).toStdString(), desktopKey, *clipboard,
                                       []() -> std::optional<std::string> {
                                           QClipboard* own = QGuiApplication::clipboard();
                                           if (own == nullptr || !own->ownsClipboard()) return std::nullopt;
                                           return own->text().toStdString();
                                       });
                if (!r) return BindingAnswer::failed(r.error());
                return BindingAnswer::of(QString::fromStdString(*r));
            });
            !s) {
            return s;
        }

        // The keyboard hook.
        if (auto s = bridge.bind(kKeyboardHookBinding, [w](const QJsonArray& a) {
                w->setKeyboardHook(argBool(a, 0));
                return BindingAnswer::of(true);
            });
            !s) {
            return s;
        }
        if (auto s = bridge.bind(kSwitchShortcutsBinding, [w](const QJsonArray& a) {
                w->keyboardHook().setShortcuts(shortcutFromJson(a, 0), shortcutFromJson(a, 1));
                return BindingAnswer::of(true);
            });
            !s) {
            return s;
        }
        // Updates: the page's panel drives the one update controller.
        if (opts.updater) {
            if (auto s = bridge.bind(kUpdateBinding, [u = opts.updater](const QJsonArray& a) {
                    auto r = u->action(argText(a, 0).toStdString(), argText(a, 1).toStdString());
                    if (!r.error) return BindingAnswer::failed(r.error.error());
                    const std::string text = signaling::dumpJSON(update::jsonEncode(r.status));
                    return BindingAnswer::of(QJsonDocument::fromJson(QByteArray::fromStdString(text)).object());
                });
                !s) {
                return s;
            }
        }
        if (auto s = bridge.install(w->page(), originOf(QUrl(QString::fromStdString(opts.pageUrl)))); !s) return s;

        // A second start shows this window.
        target->window = w;
        if (opts.onQuitter) {
            opts.onQuitter([target] {
                std::lock_guard lk(target->mu);
                if (target->window == nullptr) return;
                MainWindow* tw = target->window;
                QMetaObject::invokeMethod(tw, [tw] { tw->quitApp(); }, Qt::QueuedConnection);
            });
        }
        if (opts.guard != nullptr) {
            opts.guard->watch([target] {
                std::lock_guard lk(target->mu);
                if (target->window == nullptr) return;
                MainWindow* tw = target->window;
                QMetaObject::invokeMethod(tw, [tw] { tw->restoreFromTray(); }, Qt::QueuedConnection);
            });
        }

        if (!opts.minimized) {
            w->show();
            w->activateWindow();
        } else if (!tray->installed()) {
            // Hidden without an icon there would be no way back short of starting again: start as
            // an ordinary minimised window instead.
            w->showMinimized();
        }
        log::info("[app] window ready ({})", opts.minimized ? "in the tray" : "shown");
        w->page()->load(QUrl(QString::fromStdString(opts.pageUrl)));
        QApplication::exec();

        {
            std::lock_guard lk(target->mu);
            target->window = nullptr;
        }
        if (opts.onQuitter) opts.onQuitter(nullptr);
        tray->remove();
        w->setTray(nullptr);
        window.reset();
        tray.reset();
    }
    profile.reset();
    log::info("[app] window closed");
    return {};
}

}  // namespace corvantis::app
