// Kept apart: the X headers define names that clash with the platform's.
#include "platform/gtk/lock_grabs.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>

namespace velmont_deck::gtk::lock_grabs {

namespace {

// One hot key as the X server sees it. `modifiers` never holds the CapsLock or NumLock bit; those
// are added when grabbing and masked off when matching.
struct Grab {
    KeyCode code = 0;
    unsigned modifiers = 0;
    std::function<void()> pressed;
};

// keybinder itself covers NumLock (Mod2); CapsLock is left to us.
constexpr unsigned locks[] = {LockMask, Mod2Mask | LockMask};

std::map<std::string, Grab>& grabs() {
    static std::map<std::string, Grab> all;
    return all;
}

bool resolve(const std::string& accel, Grab& g) {
    guint keyval = 0;
    GdkModifierType mods = static_cast<GdkModifierType>(0);
    gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
    if (!keyval) return false;
    // Turns virtual modifiers such as Super into the real bits behind them, the only ones a key
    // event's state carries.
    gdk_keymap_map_virtual_modifiers(gdk_keymap_get_for_display(gdk_display_get_default()), &mods);
    g.code = XKeysymToKeycode(gdk_x11_get_default_xdisplay(), keyval);
    // Only the real modifier bits reach the X server.
    g.modifiers = static_cast<unsigned>(mods) & 0xff & ~(Mod2Mask | LockMask);
    // Code 0 means that no key of the current keyboard layout produces this symbol.
    return g.code != 0;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* e = static_cast<XEvent*>(xevent);
    // Presses without CapsLock pass on untouched, because keybinder has its own grabs for them.
    if (e->type != KeyPress || !(e->xkey.state & LockMask)) return GDK_FILTER_CONTINUE;
    // Control (4) with CapsLock (2) and NumLock (16) arrives as 22 and leaves 4, which is what the
    // grab stored.
    const unsigned state = e->xkey.state & 0xff & ~(Mod2Mask | LockMask);
    for (auto& [accel, g] : grabs()) {
        if (g.code == e->xkey.keycode && g.modifiers == state) {
            auto pressed = g.pressed;  // the handler may change the grabs
            pressed();
            // Leaves the loop at once: the handler may have erased the entry that the iterator
            // stands on.
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

void ungrab_keys(const Grab& g) {
    Display* x = gdk_x11_get_default_xdisplay();
    for (unsigned lock : locks) XUngrabKey(x, g.code, g.modifiers | lock, gdk_x11_get_default_root_xwindow());
}

}  // namespace

bool grab(const std::string& accel, std::function<void()> pressed) {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    // Installed once, for all grabs, and only after the display is known to be X11.
    static const bool filtering = [] {
        gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
        return true;
    }();
    (void)filtering;
    Grab g;
    if (!resolve(accel, g)) return false;
    g.pressed = std::move(pressed);
    Display* x = gdk_x11_get_default_xdisplay();
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock : locks)
        XGrabKey(x, g.code, g.modifiers | lock, gdk_x11_get_default_root_xwindow(), False, GrabModeAsync,
                 GrabModeAsync);
    // A refusal, such as a key another program holds, shows up only here, when the trap is popped.
    // One of the two grabs may have succeeded, so both are released.
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        gdk_x11_display_error_trap_push(display);
        ungrab_keys(g);
        gdk_x11_display_error_trap_pop_ignored(display);
        return false;
    }
    grabs()[accel] = std::move(g);
    return true;
}

void ungrab(const std::string& accel) {
    auto it = grabs().find(accel);
    // Also ends the call on a display other than X11, where nothing is ever stored.
    if (it == grabs().end()) return;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    ungrab_keys(it->second);
    gdk_x11_display_error_trap_pop_ignored(display);
    grabs().erase(it);
}

}  // namespace velmont_deck::gtk::lock_grabs
