#pragma once

// The self-updater: asks the maker's update service over https whether a
// newer build exists for this platform, downloads it, checks its detached
// Ed25519 signature against the configured public key and only then
// replaces the executable in one rename.
//
// The service answers GET {endpoint}/tavlo/actualizaciones/linux/x86_64/{version}
// with 204 (nothing newer) or a JSON manifest:
//   {"version": "0.1.5", "notes": "...", "url": "https://.../tavlo",
//    "signature": "<base64 of the 64-byte signature of the file>"}

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::app::updater {

struct Config {
    std::string endpoint;  // scheme, host and port of the service
    std::string pubkey;    // base64 of the raw 32-byte key, or a PEM public key
    std::string version;   // of the running executable
    std::string target = "linux";
    std::string arch = "x86_64";
    std::filesystem::path executable;    // what an install replaces
    std::optional<std::string> ca_file;  // trust only this authority (tests)
};

struct Update {
    std::string version;
    std::string notes;
    std::string url;
    std::string signature;
};

std::string manifest_url(const Config& c);

// A newer build, nothing when this one is current, or an error text.
std::expected<std::optional<Update>, std::string> check(const Config& c);

// Downloads the build, checks its signature and replaces the executable.
// Nothing is written unless the signature holds.
std::expected<void, std::string> install(const Config& c, const Update& u);

// Whether `signature_b64` is the key's Ed25519 signature of `data`.
std::expected<void, std::string> verify(std::string_view pubkey, std::string_view data, std::string_view signature_b64);

// a.b.c compared part by part as numbers.
bool newer(std::string_view candidate, std::string_view current);

}  // namespace tavlo::app::updater
