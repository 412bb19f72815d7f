#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vvd::updater {

struct DownloadOptions {
    // Every final URL must begin with origin + "/downloads/".
    std::string origin;
    // The only roots trusted (PEM); the operating system's store is not used.
    std::filesystem::path ca_bundle;
    // On connecting and on every read.
    std::chrono::milliseconds timeout{45'000};
    // The bundle's text, when given, instead of the file: the Windows program carries it inside.
    std::string ca_bundle_pem;
};

// ORIGIN (the service origin) and the CA bundle shipped with the program; throws when the
// program's own folder is unknown.
DownloadOptions release_server();

// GET over HTTPS following redirects; fails with "Update redirected outside the release server"
// before any body byte is read when the final URL leaves origin + "/downloads/", and with
// "Update exceeds expected size" when the body is longer than `limit` (at most limit + 1 bytes
// are read). Other failures carry the HTTP client's text.
std::string read_url(const std::string& url, std::size_t limit,
                     const DownloadOptions& options = release_server());

// The same, handing the body on piece by piece as it arrives instead of holding it; a failure may
// come after some pieces were handed on.
using BodySink = std::function<void(std::string_view piece)>;
void read_url(const std::string& url, std::size_t limit, const BodySink& sink,
              const DownloadOptions& options = release_server());

}  // namespace vvd::updater
