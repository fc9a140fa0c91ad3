// The virtual cable set up by this program on Linux: a null sink ("CABLE Input") whose monitor is
// remapped as a source ("CABLE Output", the virtual microphone), loaded into the user's sound
// server now and written into its user configuration for later logins. No download, no
// administrator rights.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::audio {

// Creates the cable unless one exists, keeps the default devices as they were, and makes it
// permanent. Errors carry the text to show.
Status InstallVirtualCable(const Ctx& ctx);

// The arguments of module-null-sink and module-remap-source that make the cable.
[[nodiscard]] std::vector<std::string> cableModuleArgs();
// A PulseAudio user script (`current`, which may not exist yet) with the cable's block added once.
[[nodiscard]] std::string withPulseCable(std::string_view current, bool exists);
// The pipewire-pulse drop-in that loads the cable.
[[nodiscard]] std::string pipewireCableConf();
// Writes the cable into the configuration below `config` (the XDG configuration folder).
Status persistCable(bool pipewire, const std::filesystem::path& config);

}  // namespace corvantis::audio
