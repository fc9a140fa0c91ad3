// The main window: frameless, the web view edge to edge (the page draws its own title bar), with
// move and resize driven by the page, maximise, native fullscreen over the whole screen, hiding to
// the tray and the keyboard hook. Everything here lives on the window thread.
#pragma once

#include <QCursor>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/bindings_keyboard.hpp"
#include "app/window.hpp"
#include "base/error.hpp"

class QKeyEvent;
class QMouseEvent;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace corvantis::app {

class TrayIcon;

inline constexpr std::string_view kWindowBinding = "corvantisWindow";
inline constexpr std::string_view kFullscreenBinding = "corvantisFullscreen";
inline constexpr std::string_view kUpdateBinding = "tavimorUpdate";
inline constexpr std::string_view kWindowFailedText =
    "无法打开雾梭窗口。请重新启动应用，或修复 Microsoft Edge WebView2 Runtime 后再试。";

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(const WindowOptions& opts, QWebEngineProfile* profile, const QIcon& icon);
    ~MainWindow() override;

    [[nodiscard]] QWebEngineView* view() const { return view_; }
    [[nodiscard]] QWebEnginePage* page() const { return page_; }

    // corvantisWindow: runs the action and answers whether the window is maximised afterwards.
    bool windowAction(const std::string& action);
    // corvantisFullscreen: the window covers its whole screen, or gets its earlier place back.
    Status setFullscreen(bool on);
    [[nodiscard]] bool isNativeFullscreen() const { return fullscreen_; }

    void setTray(TrayIcon* tray) { tray_ = tray; }
    void hideToTray();
    void restoreFromTray();
    void quitApp();

    // corvantisKeyboardHook; the X keyboard grab follows the hook and the window's activation.
    void setKeyboardHook(bool on);
    KeyboardHook& keyboardHook() { return hook_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool ownsWidget(QObject* o) const;
    bool onKey(QKeyEvent* e);
    bool onMouse(QObject* watched, QMouseEvent* e);
    void updateKeyboardGrab();
    void startTracking(bool move, std::uint8_t edges);

    std::filesystem::path dataRoot_;
    QWebEngineView* view_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    TrayIcon* tray_ = nullptr;
    KeyboardHook hook_;
    bool grabbing_ = false;
    bool quitting_ = false;

    bool fullscreen_ = false;
    QRect keptGeometry_;
    Qt::WindowStates keptStates_;

    // Move or resize done by the window itself when no window manager takes it over.
    enum class Track { None, Move, Resize };
    Track track_ = Track::None;
    std::uint8_t trackEdges_ = 0;
    QPoint trackStart_;
    QPoint lastPress_;  // where the left button last went down (the events may be processed late)
    QRect trackGeometry_;
    bool borderCursor_ = false;
    QCursor savedCursor_;
};

}  // namespace corvantis::app
