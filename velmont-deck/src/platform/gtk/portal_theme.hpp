#pragma once
// The desktop's colour-scheme preference from the settings portal
// (org.freedesktop.appearance color-scheme), when a portal is running.

#include <functional>

namespace velmont_deck::gtk::portal_theme {

// Calls `changed` on the main thread with the portal's answer, then on every
// change it announces; never when there is no portal or it has no
// preference.
void watch(std::function<void(bool dark)> changed);

}  // namespace velmont_deck::gtk::portal_theme
