// Start-up failures of the windowed program are shown the way a desktop user sees them: a modal box
// with no owner, the brand as its caption and the error icon. The terminal and the log get the same
// text from the caller.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <memory>
#include <string>

#include "app/startup.hpp"
#include "app/window.hpp"

namespace corvantis::app {

bool displayReachable();  // window_display_x11.cpp

bool showError(const std::string& text) {
    if (!displayReachable()) return false;
    // The failure may come before or after the window's own application object existed; a box
    // needs one, so make a short-lived one when there is none.
    std::unique_ptr<QApplication> own;
    if (QApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "corvantis-desktop";
        static char* argv[] = {name, nullptr};
        own = std::make_unique<QApplication>(argc, argv);
    }
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kBrandTitle.data(), static_cast<qsizetype>(kBrandTitle.size())),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.setWindowTitle(QString::fromUtf8(kBrandTitle.data(), static_cast<qsizetype>(kBrandTitle.size())));
    box.exec();
    return true;
}

}  // namespace corvantis::app
