#include "app/tray_icon.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include "app/startup.hpp"
#include "base/log.hpp"

namespace corvantis::app {

TrayIcon::TrayIcon(const QIcon& icon, std::function<void()> onRestore, std::function<void()> onQuit, QObject* parent)
    : QObject(parent), icon_(icon), onRestore_(std::move(onRestore)), onQuit_(std::move(onQuit)) {}

TrayIcon::~TrayIcon() { remove(); }

void TrayIcon::install() {
    if (installed_) return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log::info("[app] no system tray on this desktop; closing the window will end the program");
        return;
    }
    menu_ = std::make_unique<QMenu>();
    QAction* open = menu_->addAction(QString::fromUtf8(kTrayOpenText));
    menu_->setDefaultAction(open);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QString::fromUtf8(kTrayQuitText));
    // Queued: the menu finishes closing before the window comes back or the program ends.
    connect(open, &QAction::triggered, this, [this] { onRestore_(); }, Qt::QueuedConnection);
    connect(quit, &QAction::triggered, this, [this] { onQuit_(); }, Qt::QueuedConnection);

    QIcon icon = icon_.isNull() ? QApplication::style()->standardIcon(QStyle::SP_ComputerIcon) : icon_;
    tray_ = std::make_unique<QSystemTrayIcon>(icon);
    tray_->setToolTip(QString::fromUtf8(kBrandTitle.data(), static_cast<qsizetype>(kBrandTitle.size())));
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) onRestore_();
    });
    tray_->show();
    installed_ = true;
    log::info("[app] tray icon added");
}

void TrayIcon::remove() {
    if (!installed_) return;
    installed_ = false;
    tray_->hide();
    tray_.reset();
    menu_.reset();
}

}  // namespace corvantis::app
