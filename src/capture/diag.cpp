// The platform-neutral half of the diagnostics: the line format and the viewer's failure texts.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "capture/display.hpp"

namespace corvantis::capture {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string Format(const DesktopDiag& d) {
    std::vector<std::string> parts;
    if (d.Width > 0 && d.Height > 0) parts.push_back(fmt::format("{}x{}", d.Width, d.Height));
    if (d.Monitors > 0) {
        parts.push_back(fmt::format("monitors={}", d.Monitors));
    } else if (d.SessionKnown) {
        parts.emplace_back("monitors=0");
    }
    if (!d.DesktopName.empty()) {
        parts.push_back("desktop=" + d.DesktopName);
    } else if (!d.DesktopErr.empty()) {
        parts.push_back("desktopErr=" + d.DesktopErr);
    }
    if (d.Locked) parts.emplace_back("locked=true");
    if (d.ScreenSaver) parts.emplace_back("screensaver=true");
    if (d.RDP) parts.emplace_back("rdp=true");
    if (d.SessionKnown) parts.push_back(fmt::format("session={}/console={}", d.SessionID, d.ConsoleID));
    if (!d.Adapters.empty()) parts.push_back("adapters=[" + fmt::format("{}", fmt::join(d.Adapters, ", ")) + "]");
    return fmt::format("{}", fmt::join(parts, " "));
}

bool isAccessDeniedError(const Error& err) {
    const std::string t = lower(err.text());
    return t.find("access denied") != std::string::npos || t.find("error 5") != std::string::npos ||
           t.find("e_accessdenied") != std::string::npos;
}

namespace {

bool inOtherSession(const DesktopDiag& d) {
    return d.SessionKnown && d.ConsoleID != kNoConsoleSession && d.SessionID != d.ConsoleID;
}

}  // namespace

bool desktopOutOfReach(const DesktopDiag& d) { return d.Locked || inOtherSession(d); }

std::string describeCaptureFailure(const Error& err, const DesktopDiag& d) {
    const bool accessDenied = isAccessDeniedError(err);
    const bool otherSession = inOtherSession(d);
    if (otherSession && d.RDP) {
        return fmt::format(
            "无法采集画面：被控电脑当前运行在已断开或后台的 Windows 远程桌面（RDP）会话中（会话 {} ≠ 控制台 {}）。"
            "请在被控电脑本机解锁登录，或重新打开该远程桌面窗口后重试。",
            d.SessionID, d.ConsoleID);
    }
    if (otherSession) {
        return fmt::format(
            "无法采集画面：被控电脑当前不在前台登录桌面中（会话 {} ≠ 控制台 {}，常见于切换用户或远程桌面断开后）。"
            "请在被控电脑本机解锁桌面后重试。",
            d.SessionID, d.ConsoleID);
    }
    if (d.Locked && (d.ScreenSaver || lower(d.DesktopName) == "screen-saver")) {
        return "无法采集画面：被控电脑当前处于屏保状态。请在被控电脑移动鼠标或解锁后重试。";
    }
    if (d.Locked) {
        return "无法采集画面：被控电脑当前处于锁屏或系统权限弹窗（UAC）界面，Windows 安全机制禁止程序采集该画面。"
               "请先在被控电脑解锁屏幕或关闭 UAC 弹窗后再连接。";
    }
    if (d.RDP && accessDenied) {
        return "无法采集画面：被控电脑当前运行在 Windows 远程桌面（RDP）会话中且采集被系统拒绝。"
               "请保持该远程桌面窗口处于前台打开状态，或改为在被控电脑本机桌面运行雾梭。";
    }
    if (d.SessionKnown && d.Monitors == 0) {
        return "无法采集画面：被控电脑当前未检测到可用显示器（可能已熄屏、合盖或未连接显示器/显卡欺骗器）。"
               "请点亮屏幕或接入显示器后重试。";
    }
    if (accessDenied) {
        return "无法采集画面：Windows 拒绝了屏幕采集访问（DXGI Access Denied / Error 5）。"
               "常见原因：被控电脑处于锁屏或 UAC 弹窗、显示器已熄屏/防窥黑屏、或安全软件拦截了桌面捕获。"
               "请先在被控电脑解锁亮屏后重试。";
    }
    return "无法采集画面：请确认被控电脑已解锁并保持亮屏，可在设置「全网诊断日志」查看详细采集报错。";
}

std::string DescribeCaptureFailure(const Error& err) { return describeCaptureFailure(err, DesktopDiagnostics()); }

}  // namespace corvantis::capture
