#pragma once
// Pasting a palette command's text, already on the clipboard, into the
// application that receives the keyboard once the palette is gone.

#include <chrono>

#include "json/read.hpp"
#include "palette/services.hpp"
#include "runtime/work_pool.hpp"

namespace velmont_deck::paste {

// Exactly one of the two is true.
struct PasteOutcome {
    // The keystroke was scheduled.
    bool pasted = false;
    // The permission to type into other applications is missing; the user
    // was asked for it.
    bool needs_permission = false;
    bool operator==(const PasteOutcome&) const = default;
};

// Between the palette's hide and the keystroke, so that the focus has gone
// back to where the user was typing.
inline constexpr std::chrono::milliseconds keystroke_delay{120};

namespace imp {

// With the permission: requests the palette's hide and schedules the paste
// keystroke on the main thread after the delay, and answers at once; the
// keystroke's own success is never reported. Without it: asks for it and
// leaves the palette as it is. The delay is a timer of `timers`.
PasteOutcome paste_to_frontmost(const palette::Services& s, WorkPool& timers);

}  // namespace imp
}  // namespace velmont_deck::paste

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::paste::PasteOutcome> {
    static Value write(const velmont_deck::paste::PasteOutcome& o) {
        Value v = Value::object();
        v.push("pasted", o.pasted);
        v.push("needsPermission", o.needs_permission);
        return v;
    }
};
}  // namespace velmont_core::json
