// Stands in for a release installer that replaces the program and starts it again: it waits until
// the program it was started by has quit (no process of $CORVANTIS_TEST_RELAUNCH_PROGRAM with this
// process's XDG_DATA_HOME is left), then becomes that program again, `--headless`, with the same
// environment and so the same data folder. Into the folder $CORVANTIS_TEST_RELAUNCH_OUT it writes
// installer.txt (the folder it was started in and its arguments, one a line), program.pid (the
// restarted program's process id, written whole by a rename) and program.log (the restarted
// program's output).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

bool writeWhole(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// Whether another process runs `program` with the environment entry `entry`.
bool stillRunning(const fs::path& program, const std::string& entry) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
        std::error_code rec;
        if (fs::read_symlink(e.path() / "exe", rec) != program || rec) continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        std::string item;
        while (std::getline(in, item, '\0')) {
            if (item == entry) return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* programEnv = std::getenv("CORVANTIS_TEST_RELAUNCH_PROGRAM");
    const char* outEnv = std::getenv("CORVANTIS_TEST_RELAUNCH_OUT");
    const char* data = std::getenv("XDG_DATA_HOME");
    if (programEnv == nullptr || outEnv == nullptr || data == nullptr) return 2;
    std::error_code ec;
    const fs::path program = fs::canonical(programEnv, ec);
    if (ec) return 3;
    const fs::path out(outEnv);

    std::string report = fs::current_path(ec).string() + "\n";
    for (int i = 1; i < argc; ++i) report += std::string(argv[i]) + "\n";
    if (!writeWhole(out / "installer.txt", report)) return 4;

    // The program quits shortly after starting us; a second instance would only hand over to it.
    const std::string entry = std::string("XDG_DATA_HOME=") + data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stillRunning(program, entry)) {
        if (std::chrono::steady_clock::now() > end) return 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const int log = ::open((out / "program.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) return 6;
    if (!writeWhole(out / "program.pid", std::to_string(::getpid()) + "\n")) return 7;
    const std::string path = program.string();
    std::string flag = "--headless";
    char* args[] = {const_cast<char*>(path.c_str()), flag.data(), nullptr};
    ::execv(path.c_str(), args);
    std::perror("execv");
    return 8;
}
