// Stands in for a release installer in the updater tests: writes the folder it was started in and
// its arguments, one a line, to the file $CORVANTIS_TEST_INSTALLER_OUT (whole, by a rename).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* out = std::getenv("CORVANTIS_TEST_INSTALLER_OUT");
    if (out == nullptr) return 2;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 3;
    std::string text = std::string(cwd) + "\n";
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    std::string tmp = std::string(out) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return 4;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), out) == 0 ? 0 : 5;
}
