// The embedded sets: sorted for lookup, the page's files all present, content types by extension.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "viewer/embedded.hpp"

namespace corvantis::viewertest {
namespace {

namespace fs = std::filesystem;

TEST(Embedded, EveryFileOfWebAndBrandIsBuiltIn) {
    for (const auto& [folder, set] : {std::pair{"web", viewer::webFiles()}, std::pair{"brand", viewer::brandFiles()}}) {
        const fs::path root = fs::path(CORVANTIS_SOURCE_DIR) / folder;
        std::size_t onDisk = 0;
        if (fs::is_directory(root)) {
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                if (!e.is_regular_file()) continue;
                const std::string name = fs::relative(e.path(), root).generic_string();
                if (name.starts_with('.') || name.find("/.") != std::string::npos) continue;
                ++onDisk;
                SCOPED_TRACE(std::string(folder) + "/" + name);
                const auto* f = viewer::findFile(set, name);
                ASSERT_NE(f, nullptr);
                std::ifstream in(e.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->data.data()), f->data.size()), bytes.str());
            }
        }
        EXPECT_EQ(set.size(), onDisk) << folder;
        for (std::size_t i = 1; i < set.size(); ++i) EXPECT_LT(set[i - 1].name, set[i].name);
    }
    EXPECT_NE(viewer::findFile(viewer::webFiles(), "index.html"), nullptr);
    EXPECT_EQ(viewer::findFile(viewer::webFiles(), "../web/index.html"), nullptr);
    EXPECT_EQ(viewer::findFile(viewer::webFiles(), ""), nullptr);
}

TEST(Embedded, ContentTypes) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"styles.css", "text/css; charset=utf-8"},
        {"tavimor-logo.png", "image/png"},
        {"Font.TTF", "font/ttf"},
        {"OFL.txt", "text/plain; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"LICENSE", "application/octet-stream"},
        {"dir.d/README", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(viewer::contentType(name), type) << name;
}

}  // namespace
}  // namespace corvantis::viewertest
