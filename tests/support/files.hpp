// Files a test owns: a private temporary folder removed on every exit path, and the artefacts
// folder where tests leave screenshots and logs for a person to look at after a run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvantis::test {

class TempDir {
public:
    // A new empty folder under $TMPDIR (or /tmp) whose name starts with `tag`. When it cannot be
    // made, the current test fails and path() is empty.
    explicit TempDir(std::string_view tag = "corvantis");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string str() const { return path_.string(); }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Leaves the folder in place (to look at after a failure).
    void keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

// $CORVANTIS_ARTIFACTS, or <build dir>/artifacts; created on first use.
std::filesystem::path artifactsDir();
// A path in the artefacts folder: <artifacts>/<test suite>.<test name>-<name> while a GoogleTest
// test runs, <artifacts>/<name> otherwise.
std::filesystem::path artifactPath(std::string_view name);

// Writes `content` to `path` (replacing it); false when that failed.
bool writeFile(const std::filesystem::path& path, std::string_view content);

}  // namespace corvantis::test
