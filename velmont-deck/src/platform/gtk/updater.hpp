#pragma once
// Update check and install. The endpoint serves a manifest
//     {"version": "0.19.0", "notes": "...", "pub_date": "...",
//      "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign .sig, base64>"}}}
// An offer is a manifest version above the running one with an entry for
// this machine. Installing downloads the entry's file, checks its minisign
// signature against the configured public key and only then replaces the
// installed program file with it (the AppImage the program runs from).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace velmont_deck::gtk {

struct UpdaterConfig {
    std::string endpoint;    // empty: updates are not configured
    std::string public_key;  // empty: updates are not configured
    std::string current_version;
    // The file an update replaces; empty when this installation cannot be
    // replaced in place.
    std::filesystem::path install_target;
};

// "linux-x86_64" on this machine.
std::string_view update_platform_key();

// Numeric comparison of dotted versions ("v" prefix and a "-pre" suffix
// allowed; a pre-release sorts before its release). False when either does
// not read as a version.
bool version_newer(std::string_view candidate, std::string_view current);

class Updater {
public:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

    platform::Result<std::optional<platform::UpdateInfo>> check();
    // Installs the offer of the last check.
    platform::Status install();

private:
    struct Offer {
        std::string version;
        std::string url;
        std::string signature;
    };

    UpdaterConfig config_;
    std::mutex mu_;
    std::optional<Offer> offer_;
};

}  // namespace velmont_deck::gtk
