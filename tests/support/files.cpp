#include "support/files.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

namespace corvantis::test {

TempDir::TempDir(std::string_view tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                       std::string(tag) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder " << tmpl << ": "
                      << std::error_code(errno, std::system_category()).message();
        return;
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (keep_ || path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path artifactsDir() {
    const char* env = std::getenv("CORVANTIS_ARTIFACTS");
    std::filesystem::path dir = env != nullptr && *env != '\0'
                                    ? std::filesystem::path(env)
                                    : std::filesystem::path(CORVANTIS_BINARY_DIR) / "artifacts";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::filesystem::path artifactPath(std::string_view name) {
    std::string file(name);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::string prefix = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : prefix) {
            if (c == '/') c = '_';  // parameterised names
        }
        file = prefix + "-" + file;
    }
    return artifactsDir() / file;
}

bool writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(f);
}

}  // namespace corvantis::test
