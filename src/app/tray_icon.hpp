// The notification-area icon with its menu ("打开雾梭", "退出雾梭"). On X11 it is an XEmbed icon in
// the desktop's system tray or a StatusNotifierItem; without either there is no icon, and then
// closing the window ends the program (there would be no way back to it).
#pragma once

#include <QIcon>
#include <QObject>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace corvantis::app {

inline constexpr const char* kTrayOpenText = "打开雾梭";
inline constexpr const char* kTrayQuitText = "退出雾梭";

class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(const QIcon& icon, std::function<void()> onRestore, std::function<void()> onQuit,
             QObject* parent = nullptr);
    ~TrayIcon() override;

    // Adds the icon when a tray exists; does nothing when it is already there.
    void install();
    // Removes it once; later calls do nothing.
    void remove();
    [[nodiscard]] bool installed() const { return installed_; }

private:
    QIcon icon_;
    std::function<void()> onRestore_;
    std::function<void()> onQuit_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool installed_ = false;
};

}  // namespace corvantis::app
