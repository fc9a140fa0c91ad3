// The update client: fetches the signed release manifest from the distribution host, decides whether
// the release is newer than the running build, downloads the installer with progress and stall
// detection, checks length, SHA-256 and executable format, keeps it in a private staging folder and
// starts it. Nothing inside a manifest is believed before its Ed25519 signature checks out, and
// nothing is started that was not verified again through the handle it is started from.
//
// Threads: a Client holds no mutable state after construction and may be used from any thread.
// Check and stage block the calling task; cancelling the context ends them promptly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace corvantis::update {

// Publisher settings, fixed when the program is built (CMake cache variables); tests and a private
// distribution host give their own.
struct Settings {
    std::string version;      // the running build, X.Y.Z
    std::string manifestURL;  // https://<host>/.../updates/linux-amd64.json
    std::string publicKey;    // 32-byte Ed25519 key in standard base64 (44 characters)
    std::string downloadPage;  // the product's download web page, for installing by hand
};
// The built-in values for the running build `version`.
Settings builtinSettings(std::string_view version);

// Three unsigned numbers; a release is newer only when strictly greater.
struct Version {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
    [[nodiscard]] std::string text() const;
};
// "v" prefix allowed; each part canonical decimal (no sign, no leading zero) up to 4294967295.
Result<Version> parseVersion(std::string_view text);

// An HTTPS URL that leaves nothing to interpretation: see parseHTTPS.
struct Url {
    std::string host;  // as written
    std::uint16_t port = 443;
    std::string path;  // clean, starts with "/"
    [[nodiscard]] std::string text() const;
};
// HTTPS (any letter case), a host, no user information, query or fragment, a clean path that
// needs no percent-encoding and holds no backslash. Otherwise the location error.
Result<Url> parseHTTPS(std::string_view text);
// The same host (letter case ignored) and port.
bool sameServer(const Url& a, const Url& b);

// How the client talks to the distribution host. Certificates are checked against `caFile` (PEM)
// when given, else the system's trust store, and must name the host.
struct Transport {
    std::string caFile;
    std::chrono::milliseconds connectTimeout{30000};  // each of name lookup, connect and TLS handshake
};

// The built-in settings with what the environment replaces for a private distribution host (a test
// lab): CORVANTIS_UPDATE_MANIFEST_URL, CORVANTIS_UPDATE_PUBLIC_KEY, and CORVANTIS_UPDATE_CA_FILE (a
// PEM certificate to trust instead of the system's store) into `transport`.
Settings environmentSettings(std::string_view version, Transport& transport);

// Time limits; tests shorten them.
struct Limits {
    std::chrono::milliseconds check{8000};           // the whole manifest check
    std::chrono::milliseconds download{20 * 60000};  // the whole installer download
    std::chrono::milliseconds idle{35000};           // no byte from the server for this long ends it
};

inline constexpr std::size_t kManifestLimit = 32768;
// Installers are self-contained ELF programs ("*.run"); the URL must end in this exactly.
inline constexpr std::string_view kInstallerSuffix = ".run";
inline constexpr std::string_view kDefaultInstallerName = "Tavimor-setup.run";
inline constexpr std::int64_t kInstallerLimit = 128LL * 1024 * 1024;

// A release as a verified manifest describes it. Immutable.
class Release {
public:
    [[nodiscard]] std::string Version() const { return version_.text(); }
    [[nodiscard]] update::Version version() const { return version_; }
    [[nodiscard]] const std::string& Notes() const { return notes_; }
    [[nodiscard]] std::int64_t Size() const { return size_; }
    [[nodiscard]] const Url& url() const { return url_; }
    [[nodiscard]] const std::array<std::uint8_t, 32>& sha256() const { return sha256_; }
    // The last element of the installer URL's path.
    [[nodiscard]] std::string AssetName() const;
    // The envelope body it came from, byte for byte.
    [[nodiscard]] const std::string& body() const { return body_; }

private:
    friend class Client;
    update::Version version_;
    Url url_;
    std::int64_t size_ = 0;
    std::array<std::uint8_t, 32> sha256_{};
    std::string notes_;
    std::string body_;
};

// The cause of a download that received nothing for the idle limit (test with Error::is). A download
// that ran out of its overall limit ends with errDeadlineExceeded.
const Error& errNoData();

enum class DownloadPhase { Downloading, Verifying };
std::string_view phaseText(DownloadPhase phase);  // "downloading", "verifying"
using ProgressFn = std::function<void(DownloadPhase phase, std::int64_t received, std::int64_t total)>;

class Stage;

class Client {
public:
    [[nodiscard]] static Result<Client> make(const Settings& settings, Transport transport = {}, Limits limits = {});

    // The published release when it is newer than the running build, nothing when it is not.
    Result<std::optional<Release>> Check(const Ctx& ctx) const;
    // Verifies an envelope body as it came from the server.
    Result<Release> verify(std::string_view body) const;

    // Downloads, verifies and stores `release` in a fresh stage under the user's cache folder
    // (stageIn: under `root`). Nothing is left behind when it fails.
    Result<Stage> stage(const Ctx& ctx, const std::optional<Release>& release, const ProgressFn& progress) const;
    Result<Stage> stageIn(const std::filesystem::path& root, const Ctx& ctx, const std::optional<Release>& release,
                          const ProgressFn& progress) const;

    [[nodiscard]] const Version& current() const { return current_; }
    [[nodiscard]] const Url& manifestURL() const { return manifest_; }
    [[nodiscard]] const std::string& downloadsPrefix() const { return downloadsPrefix_; }

private:
    Client() = default;
    // GET `url`; `body` gets the pieces of a 200 answer.
    Status get(const Ctx& ctx, const Url& url, const std::function<Status(std::string_view)>& body,
               bool& reading) const;
    Status download(const Ctx& ctx, const Release& release, int fd, const ProgressFn& progress) const;

    Version current_;
    Url manifest_;
    std::string downloadsPrefix_;
    std::array<std::uint8_t, 32> key_{};
    Transport transport_;
    Limits limits_;
};

// One staged release: a private folder holding the installer and the manifest it was verified by.
class Stage {
public:
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] const std::string& installerName() const { return installer_; }
    [[nodiscard]] std::filesystem::path installerPath() const { return dir_ / installer_; }

    // Verifies the stage again (folder, files, signature, newer version, then length, digest and
    // format through the handle it runs from) and starts the installer with `args` in the stage
    // folder, without waiting for it.
    Status startWithArgs(const std::vector<std::string>& args) const;
    // Opens the file manager on the stage folder.
    Status Reveal() const;
    // Deletes the stage; files already gone are no error.
    Status Close() const;
    // The release the stage's manifest describes, after checking folder, files and signature.
    Result<Release> verify() const;

private:
    friend class Client;
    Stage(std::filesystem::path dir, std::string installer, Client client)
        : dir_(std::move(dir)), installer_(std::move(installer)), client_(std::move(client)) {}
    std::filesystem::path dir_;
    std::string installer_;
    Client client_;
};

// Opens `url` (an HTTPS address) in the user's browser without waiting for it.
Status openDownloadPage(const std::string& url);

// The installer's file name from the release's asset name, or the default one.
std::string safeInstallerName(std::string_view assetName);

// The staging folder: $XDG_CACHE_HOME/Tavimor/Updates (default ~/.cache/Tavimor/Updates).
Result<std::filesystem::path> stagingRoot();
// Deletes every leftover stage (start-up); errors are ignored.
void CleanupOldStages();
void cleanupStagesIn(const std::filesystem::path& root);

// The executable-format check of a staged installer (ELF, 64-bit x86-64, an executable and not a
// shared library), on the file's first bytes.
Status checkExecutable(std::span<const std::uint8_t> image);

}  // namespace corvantis::update
