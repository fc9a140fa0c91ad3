// Shared pieces of the local server tests: a served LocalServer on a thread, and a host service
// whose runs are fakes (no LAN, no FFmpeg, no desktop) that the test can hold in "starting".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "host/desktop.hpp"
#include "pairing/invite.hpp"
#include "viewer/local_server.hpp"

namespace corvantis::viewertest {

// A local server serving on its own thread until the fixture ends.
class Served {
public:
    explicit Served(std::optional<viewer::DesktopEndpoints> endpoints = std::nullopt, std::uint16_t port = 0) {
        auto s = viewer::localServer(port, std::move(endpoints));
        if (!s) {
            error_ = s.error().text();
            return;
        }
        server_ = std::move(*s);
        ctx_ = Context::withCancel(Context::background());
        thread_ = std::thread([this] { result_ = viewer::serveLocal(ctx_, *server_); });
    }
    ~Served() { (void)stop(); }

    Status stop() {
        if (thread_.joinable()) {
            ctx_->cancel();
            thread_.join();
        }
        return result_;
    }

    [[nodiscard]] bool ok() const { return server_ != nullptr; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    [[nodiscard]] viewer::LocalServer& server() { return *server_; }

private:
    std::unique_ptr<viewer::LocalServer> server_;
    std::string error_;
    Ctx ctx_;
    std::thread thread_;
    Status result_;
};

// Runs that pretend to share: each makes a real invite for 127.0.0.1 and a new port, reports it
// once released, and lasts until stopped.
class FakeRuns {
public:
    host::DesktopEnv env() {
        host::DesktopEnv e;
        e.preferred = [](const Ctx&) {
            netinfo::Interface i;
            i.Name = "lab0";
            i.Addr = {127, 0, 0, 1};
            i.Link = "wired";
            return std::pair{i, true};
        };
        e.findFFmpeg = [](const Ctx&) -> Result<std::filesystem::path> { return std::filesystem::path("/usr/bin/ffmpeg"); };
        e.openInput = []() -> Result<std::shared_ptr<input::Device>> { return std::shared_ptr<input::Device>(); };
        e.serve = [this](const Ctx& ctx, host::ServeRequest req) -> corvantis::Status {
            const int n = ++runs_;
            {
                std::unique_lock lk(mu_);
                // The context's end does not notify the condition: look again now and then.
                while (!cv_.wait_for(lk, std::chrono::milliseconds(20), [&] { return released_ || ctx->done(); })) {
                }
            }
            if (ctx->done()) return {};
            auto made = pairing::New(net::Endpoint{{127, 0, 0, 1}, static_cast<std::uint16_t>(40000 + n)});
            if (!made) return made.error();
            req.onReady(made->invite);
            ctx->wait();
            return {};
        };
        return e;
    }

    // Held runs stay in "starting" until released.
    void hold() {
        std::lock_guard lk(mu_);
        released_ = false;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    [[nodiscard]] int runs() const { return runs_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = true;
    std::atomic<int> runs_{0};
};

// A local server with the desktop routes behind a fixed key; the host service behind them is the real
// Desktop (named `name`) with fake runs.
class DesktopServedTest : public ::testing::Test {
protected:
    explicit DesktopServedTest(std::string name) : name_(std::move(name)) {}

    void SetUp() override {
        ctx = Context::withCancel(Context::background());
        desktop = host::Desktop::NewDesktop(ctx, runs.env(), name_);
        served.emplace(viewer::DesktopEndpoints{key, desktop, clipboard});
        ASSERT_TRUE(served->ok()) << served->error();
    }
    void TearDown() override {
        served.reset();
        desktop->Close();
        ctx->cancel();
    }

    const std::string key = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    FakeRuns runs;
    Ctx ctx;
    std::shared_ptr<host::Desktop> desktop;
    // Set before SetUp runs to give the clipboard routes a clipboard.
    std::shared_ptr<input::LocalClipboard> clipboard;
    std::optional<Served> served;

private:
    std::string name_;
};

}  // namespace corvantis::viewertest
