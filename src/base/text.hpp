// UTF-8 and Unicode class helpers for the texts people type or that come from other computers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis {

// Decodes strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF); nothing on failure.
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view s);
std::string encodeUtf8(char32_t cp);

bool isControl(char32_t c);  // U+0000-U+001F, U+007F-U+009F
bool isFormat(char32_t c);   // general category Cf
bool isSpace(char32_t c);    // Unicode white space

// Removes white space at both ends (Unicode white space; the text must be valid UTF-8, otherwise it
// is returned unchanged).
std::string trimSpace(std::string_view s);

// Display names of computers: 1-128 bytes of valid UTF-8, no white space at either end, at most 64
// code points, no control and no format characters.
bool validComputerName(std::string_view name);

// This computer's display name from its host name: control and format characters removed, trimmed,
// cut to 64 code points and then to 128 bytes; "Tavimor" when nothing valid remains.
std::string computerName(std::string_view hostName);

// A text in double quotes for logs and error texts: quotes and backslashes escaped, control
// characters as \n, \t, ... or \xNN, C1 controls and invisible separators as \uNNNN, and each
// byte of invalid UTF-8 as \xNN, so whatever came from outside shows unambiguously on one line.
std::string quoteText(std::string_view s);

}  // namespace corvantis
