#include "base/app_config.hpp"

// Set for this file alone by the build, so a new key recompiles one file.
#ifndef VDECK_UPDATE_ENDPOINT
#define VDECK_UPDATE_ENDPOINT ""
#endif
#ifndef VDECK_UPDATE_PUBLIC_KEY
#define VDECK_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VDECK_ANALYTICS_KEY
#define VDECK_ANALYTICS_KEY ""
#endif
#ifndef VDECK_SKILLS_DIRECTORY_URL
#define VDECK_SKILLS_DIRECTORY_URL ""
#endif

namespace velmont_core::app_config {

std::string_view update_endpoint() { return VDECK_UPDATE_ENDPOINT; }
std::string_view update_public_key() { return VDECK_UPDATE_PUBLIC_KEY; }
bool updates_configured() { return !update_endpoint().empty() && !update_public_key().empty(); }

std::string_view analytics_key() { return VDECK_ANALYTICS_KEY; }
bool analytics_configured() { return !analytics_key().empty(); }

std::string_view skills_directory_url() { return VDECK_SKILLS_DIRECTORY_URL; }

}  // namespace velmont_core::app_config
