#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/display.hpp"
#include "support/files.hpp"

namespace corvantis::capture {
namespace {

DesktopDiag normalDesktop() {
    DesktopDiag d;
    d.DesktopName = "Default";
    d.SessionKnown = true;
    d.SessionID = 1;
    d.ConsoleID = 1;
    d.Monitors = 1;
    d.Width = 1920;
    d.Height = 1080;
    d.Adapters = {"NVIDIA GeForce RTX 3080"};
    return d;
}

TEST(FormatDiag, Table) {
    struct Case {
        const char* name;
        DesktopDiag d;
        const char* want;
    };
    DesktopDiag locked = normalDesktop();
    locked.DesktopName = "Winlogon";
    locked.Locked = true;
    DesktopDiag rdp = normalDesktop();
    rdp.RDP = true;
    rdp.SessionID = 2;
    DesktopDiag noMonitor = normalDesktop();
    noMonitor.Monitors = 0;
    noMonitor.Width = 0;
    noMonitor.Height = 0;
    noMonitor.Adapters.clear();
    DesktopDiag refused;
    refused.DesktopErr = "cannot open X display \":9\"";
    DesktopDiag x11;
    x11.DesktopName = ":3";
    x11.Monitors = 2;
    x11.Width = 2560;
    x11.Height = 1440;
    x11.Locked = true;
    x11.ScreenSaver = true;
    x11.Adapters = {"Intel 8086:9bc8 (i915, card0)", "NVIDIA 10de:2204 (nvidia, card1)"};
    const Case cases[] = {
        {"normal console", normalDesktop(),
         "1920x1080 monitors=1 desktop=Default session=1/console=1 adapters=[NVIDIA GeForce RTX 3080]"},
        {"lock screen", locked,
         "1920x1080 monitors=1 desktop=Winlogon locked=true session=1/console=1 adapters=[NVIDIA GeForce RTX 3080]"},
        {"remote session", rdp,
         "1920x1080 monitors=1 desktop=Default rdp=true session=2/console=1 adapters=[NVIDIA GeForce RTX 3080]"},
        {"no monitor, session known", noMonitor, "monitors=0 desktop=Default session=1/console=1"},
        {"display refused, nothing known", refused, "desktopErr=cannot open X display \":9\""},
        {"X screen with saver on", x11,
         "2560x1440 monitors=2 desktop=:3 locked=true screensaver=true "
         "adapters=[Intel 8086:9bc8 (i915, card0), NVIDIA 10de:2204 (nvidia, card1)]"},
        {"empty record", DesktopDiag{}, ""},
    };
    for (const auto& tc : cases) EXPECT_EQ(Format(tc.d), tc.want) << tc.name;
}

TEST(AccessDenied, Texts) {
    EXPECT_TRUE(isAccessDeniedError(Error("DXGI: Access Denied")));
    EXPECT_TRUE(isAccessDeniedError(Error("failed: Error 5 while duplicating")));
    EXPECT_TRUE(isAccessDeniedError(Error("hr=E_ACCESSDENIED")));
    EXPECT_TRUE(isAccessDeniedError(wrap("start desktop capture: %w", Error("x\naccess denied"))));
    EXPECT_FALSE(isAccessDeniedError(Error("exit status 1")));
    // A plain substring rule: "error 50" holds "error 5".
    EXPECT_TRUE(isAccessDeniedError(Error("error 50")));
}

// Whether a denied capture is worth a retry after waking the display: not while the desktop is
// locked or belongs to another session than the console's.
TEST(DesktopOutOfReach, Table) {
    struct Case {
        const char* name;
        DesktopDiag d;
        bool want;
    };
    const Case cases[] = {
        {"nothing known", DesktopDiag{}, false},
        {"locked", DesktopDiag{.Locked = true}, true},
        {"own session at the console", DesktopDiag{.SessionID = 2, .ConsoleID = 2, .SessionKnown = true}, false},
        {"another session at the console", DesktopDiag{.SessionID = 3, .ConsoleID = 1, .SessionKnown = true}, true},
        {"no console session", DesktopDiag{.SessionID = 3, .ConsoleID = kNoConsoleSession, .SessionKnown = true},
         false},
        {"session ids not known", DesktopDiag{.SessionID = 3, .ConsoleID = 1}, false},
    };
    for (const auto& tc : cases) EXPECT_EQ(desktopOutOfReach(tc.d), tc.want) << tc.name;
}

TEST(DescribeCaptureFailure, Table) {
    const Error plain("start desktop capture: FFmpeg (libx264): exit status 1");
    const Error denied("start desktop capture: FFmpeg (h264_nvenc): Access Denied");

    DesktopDiag rdpOther = normalDesktop();
    rdpOther.RDP = true;
    rdpOther.SessionID = 3;
    DesktopDiag switched = normalDesktop();
    switched.SessionID = 4;
    switched.ConsoleID = 2;
    DesktopDiag noConsole = normalDesktop();
    noConsole.SessionID = 4;
    noConsole.ConsoleID = kNoConsoleSession;
    DesktopDiag saverWin = normalDesktop();
    saverWin.Locked = true;
    saverWin.DesktopName = "screen-saver";
    DesktopDiag saverX = normalDesktop();
    saverX.Locked = true;
    saverX.ScreenSaver = true;
    saverX.DesktopName = ":0";
    DesktopDiag lockedUAC = normalDesktop();
    lockedUAC.Locked = true;
    lockedUAC.DesktopName = "Winlogon";
    DesktopDiag rdpSame = normalDesktop();
    rdpSame.RDP = true;
    DesktopDiag noMonitor = normalDesktop();
    noMonitor.Monitors = 0;
    DesktopDiag noMonitorUnknown;  // monitors 0 but nothing known about the session
    noMonitorUnknown.DesktopErr = "cannot open X display \":9\"";

    const std::string generic =
        "无法采集画面：请确认被控电脑已解锁并保持亮屏，可在设置「全网诊断日志」查看详细采集报错。";
    struct Case {
        const char* name;
        Error err;
        DesktopDiag d;
        std::string want;
    };
    const Case cases[] = {
        {"disconnected remote session", plain, rdpOther,
         "无法采集画面：被控电脑当前运行在已断开或后台的 Windows 远程桌面（RDP）会话中（会话 3 ≠ 控制台 1）。"
         "请在被控电脑本机解锁登录，或重新打开该远程桌面窗口后重试。"},
        {"another session", plain, switched,
         "无法采集画面：被控电脑当前不在前台登录桌面中（会话 4 ≠ 控制台 2，常见于切换用户或远程桌面断开后）。"
         "请在被控电脑本机解锁桌面后重试。"},
        {"no console session is not another session", plain, noConsole, generic},
        {"screen saver desktop", plain, saverWin,
         "无法采集画面：被控电脑当前处于屏保状态。请在被控电脑移动鼠标或解锁后重试。"},
        {"X screen saver", plain, saverX, "无法采集画面：被控电脑当前处于屏保状态。请在被控电脑移动鼠标或解锁后重试。"},
        {"lock screen or prompt", denied, lockedUAC,
         "无法采集画面：被控电脑当前处于锁屏或系统权限弹窗（UAC）界面，Windows 安全机制禁止程序采集该画面。"
         "请先在被控电脑解锁屏幕或关闭 UAC 弹窗后再连接。"},
        {"remote session denied", denied, rdpSame,
         "无法采集画面：被控电脑当前运行在 Windows 远程桌面（RDP）会话中且采集被系统拒绝。"
         "请保持该远程桌面窗口处于前台打开状态，或改为在被控电脑本机桌面运行雾梭。"},
        {"remote session, other failure", plain, rdpSame, generic},
        {"no monitor", plain, noMonitor,
         "无法采集画面：被控电脑当前未检测到可用显示器（可能已熄屏、合盖或未连接显示器/显卡欺骗器）。"
         "请点亮屏幕或接入显示器后重试。"},
        {"no monitor count without session facts", plain, noMonitorUnknown, generic},
        {"access denied", denied, normalDesktop(),
         "无法采集画面：Windows 拒绝了屏幕采集访问（DXGI Access Denied / Error 5）。"
         "常见原因：被控电脑处于锁屏或 UAC 弹窗、显示器已熄屏/防窥黑屏、或安全软件拦截了桌面捕获。"
         "请先在被控电脑解锁亮屏后重试。"},
        {"anything else", plain, normalDesktop(), generic},
    };
    for (const auto& tc : cases) EXPECT_EQ(describeCaptureFailure(tc.err, tc.d), tc.want) << tc.name;
}

// A DRM sysfs tree as the kernel lays it out: cardN/device/{vendor,device,driver->...}, plus
// connector entries (cardN-HDMI-A-1) and render nodes that are not adapters.
class FakeDRM : public ::testing::Test {
protected:
    void card(const std::string& name, const char* vendor, const char* device, const char* driver) {
        auto dev = dir.path() / name / "device";
        std::filesystem::create_directories(dev);
        ASSERT_TRUE(test::writeFile(dev / "vendor", std::string(vendor) + "\n"));
        ASSERT_TRUE(test::writeFile(dev / "device", std::string(device) + "\n"));
        if (driver != nullptr) {
            auto drv = dir.path() / "drivers" / driver;
            std::filesystem::create_directories(drv);
            std::filesystem::create_directory_symlink(drv, dev / "driver");
        }
    }
    test::TempDir dir{"drm"};
};

TEST_F(FakeDRM, ListsAdaptersInCardOrder) {
    card("card10", "0x10de", "0x2204", "nvidia");
    card("card1", "0x8086", "0x9bc8", "i915");
    card("card2", "0x1af4", "0x1050", nullptr);
    std::filesystem::create_directories(dir.path() / "card1-HDMI-A-1");
    std::filesystem::create_directories(dir.path() / "renderD128");
    std::filesystem::create_directories(dir.path() / "cardX");
    auto adapters = displayAdapters(dir.str());
    EXPECT_EQ(adapters, (std::vector<std::string>{"Intel 8086:9bc8 (i915, card1)", "vendor 1af4:1050 (card2)",
                                                  "NVIDIA 10de:2204 (nvidia, card10)"}));
    EXPECT_EQ(vendorOfAdapters(adapters), "intel");
}

TEST_F(FakeDRM, VendorWithoutHardwareEncoderIsSoftware) {
    card("card0", "0x1234", "0x1111", "bochs-drm");
    EXPECT_EQ(vendorOfAdapters(displayAdapters(dir.str())), "software");
    EXPECT_EQ(vendorOfAdapters({}), "software");
    EXPECT_TRUE(displayAdapters((dir.path() / "absent").string()).empty());
}

TEST(GpuNodes, ReadsTheDeviceRoot) {
    test::TempDir dev{"dev"};
    EXPECT_FALSE(gpuNodes(dev.str()).dri);
    EXPECT_FALSE(gpuNodes(dev.str()).nvidia);
    std::filesystem::create_directories(dev.path() / "dri");
    EXPECT_FALSE(gpuNodes(dev.str()).dri) << "an empty /dev/dri has no node to open";
    std::ofstream(dev.path() / "dri" / "renderD128").put('\0');
    std::ofstream(dev.path() / "nvidiactl").put('\0');
    EXPECT_TRUE(gpuNodes(dev.str()).dri);
    EXPECT_TRUE(gpuNodes(dev.str()).nvidia);
    EXPECT_FALSE(gpuNodes((dev.path() / "absent").string()).dri);
}

TEST_F(FakeDRM, AMDOnSecondCard) {
    card("card0", "0x1af4", "0x1050", "virtio-pci");
    card("card1", "0x1002", "0x73bf", "amdgpu");
    EXPECT_EQ(vendorOfAdapters(displayAdapters(dir.str())), "amd");
}

}  // namespace
}  // namespace corvantis::capture
