#pragma once
// Ctrl+V into whatever has the keyboard, through the XTest extension.

namespace velmont_deck::gtk::paste_keystroke {

// Main thread. Does nothing when the display cannot be reached.
void send_ctrl_v();

}  // namespace velmont_deck::gtk::paste_keystroke
