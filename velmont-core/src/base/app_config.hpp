#pragma once
// The application's fixed configuration and the deployment settings chosen
// when it is built (CMake cache variables VDECK_UPDATE_ENDPOINT,
// VDECK_UPDATE_PUBLIC_KEY, VDECK_ANALYTICS_KEY, VDECK_SKILLS_DIRECTORY_URL;
// each empty unless set, but for the skills directory's public address).
// Without an update endpoint and key the update check reports that updates
// are not configured; without an analytics key no analytics event is sent.

#include <string_view>

namespace velmont_core::app_config {

inline constexpr std::string_view product_name = "Velmont Deck";
inline constexpr std::string_view version = "0.18.0";
inline constexpr std::string_view bundle_identifier = "com.corbel.velmont-deck";

// An HTTPS address whose path ends in "velmont-deck/latest.json".
std::string_view update_endpoint();
// The minisign public key that downloaded updates are verified against.
std::string_view update_public_key();
bool updates_configured();

// The analytics service's application key.
std::string_view analytics_key();
bool analytics_configured();

// The public skills directory's base address (no trailing "/"): the base of
// its search endpoint and of its skill pages.
std::string_view skills_directory_url();

}  // namespace velmont_core::app_config
