// The page and brand files, compiled into the program from web/ and brand/ at build time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::viewer {

struct EmbeddedFile {
    std::string_view name;  // path inside its set: "index.html", "fonts/x.ttf"
    std::span<const std::uint8_t> data;
};

// Each set sorted by name.
std::span<const EmbeddedFile> webFiles();
std::span<const EmbeddedFile> brandFiles();

// The file of that name in the set, or null.
const EmbeddedFile* findFile(std::span<const EmbeddedFile> set, std::string_view name);

// The Content-Type answered for a file, from its extension; "application/octet-stream" when unknown.
std::string_view contentType(std::string_view name);

}  // namespace corvantis::viewer
