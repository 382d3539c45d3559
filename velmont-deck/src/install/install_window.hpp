#pragma once
// The install window: the window labelled "install" that opens over the main
// window to install a skill of the skills directory, or update an installed
// one. The main window chooses what is to be done and stores it as the
// pending install context; the install window's UI reads it.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/ids.hpp"
#include "platform/platform.hpp"

namespace velmont_deck::install_window {

inline constexpr std::string_view label = "install";

enum class InstallScope { Workspace, Library };
inline constexpr std::array<std::string_view, 2> install_scope_names{"workspace", "library"};

// The installed skill to update.
struct UpdateTarget {
    std::string provider;
    std::string install_ref;
    std::string name;
    InstallScope scope = InstallScope::Workspace;
    std::optional<std::string> source_id;
    std::optional<std::string> dest_subpath;
    std::optional<std::string> slug;
    bool operator==(const UpdateTarget&) const = default;
};

struct InstallContext {
    // The workspace target to install into or update in; none for the library.
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace_label;
    // None for a new install.
    std::optional<UpdateTarget> update;
    bool operator==(const InstallContext&) const = default;
};

// The one pending context of the application; each opener replaces it whole
// and nothing clears it.
class InstallContextState {
public:
    void set(InstallContext context) {
        std::lock_guard lock(mu_);
        context_ = std::move(context);
    }
    std::optional<InstallContext> get() const {
        std::lock_guard lock(mu_);
        return context_;
    }

private:
    mutable std::mutex mu_;
    std::optional<InstallContext> context_;
};

// The install window, built hidden (760 × 620, at least 560 × 420, a child of
// the main window when there is one) with the background of its theme;
// an existing one is left as it is. Fails with the platform's text.
platform::Status build_install_window(platform::Platform& p);

// Centres the window over the main window (on its screen when the main
// window's geometry cannot be read), shows and focuses it. Failures are
// dropped.
void show_install_window(platform::Platform& p);

}  // namespace velmont_deck::install_window

namespace velmont_core {
template <>
constexpr std::span<const std::string_view> wire_names<velmont_deck::install_window::InstallScope>() {
    return velmont_deck::install_window::install_scope_names;
}
}  // namespace velmont_core

namespace velmont_core::json {
VDECK_ENUM_CODEC(velmont_deck::install_window::InstallScope)
template <>
struct Codec<velmont_deck::install_window::UpdateTarget> {
    static Value write(const velmont_deck::install_window::UpdateTarget& u);
};
template <>
struct Codec<velmont_deck::install_window::InstallContext> {
    static Value write(const velmont_deck::install_window::InstallContext& c);
};
}  // namespace velmont_core::json
