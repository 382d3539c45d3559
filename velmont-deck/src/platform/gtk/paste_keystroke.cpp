// Kept apart: the X headers define names (Status, None, …) that clash with
// the platform's own.
#include "platform/gtk/paste_keystroke.hpp"

extern "C" {
#include <xdo.h>
}

namespace velmont_deck::gtk::paste_keystroke {

void send_ctrl_v() {
    // xdo finds the key that gives "v" in the current layout, and maps a
    // spare key to it when the layout has none.
    xdo_t* xdo = xdo_new(nullptr);
    if (!xdo) return;
    xdo_send_keysequence_window(xdo, CURRENTWINDOW, "ctrl+v", 12000);
    xdo_free(xdo);
}

}  // namespace velmont_deck::gtk::paste_keystroke
