#pragma once
// A command call as the page's bridge writes it,
//     {"kind":"invoke","cmd":"cmd_x","args":{...}}
// taken apart without reading the arguments: they are read later, on the
// handler's thread, so the main thread never spends its time on a long item
// list. Any other text is read whole, as before.

#include <optional>
#include <string_view>

namespace velmont_deck::gtk::bridge_text {

struct InvokeText {
    std::string_view command;
    // The argument object's text, still to be read (and refused there when it
    // is no JSON value).
    std::string_view args;
};

// The call, when the text has exactly that layout with a command name of
// lower-case letters, digits and underscores; none otherwise.
std::optional<InvokeText> invoke_text(std::string_view message);

}  // namespace velmont_deck::gtk::bridge_text
