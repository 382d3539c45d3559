#pragma once
// A hot key must also work while NumLock or CapsLock is on. X delivers a
// grabbed key only for the exact modifier state grabbed; keybinder grabs the
// bare state and the NumLock one, so each hot key is grabbed once more with
// CapsLock (with and without NumLock), and those presses are reported here.

#include <functional>
#include <string>

namespace velmont_deck::gtk::lock_grabs {

// `accel` in GTK accelerator syntax; `pressed` runs on the main thread.
// False when a grab was refused (nothing stays grabbed then).
bool grab(const std::string& accel, std::function<void()> pressed);
void ungrab(const std::string& accel);

}  // namespace velmont_deck::gtk::lock_grabs
