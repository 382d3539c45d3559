#pragma once
// A command call as the page's bridge writes it,
//     {"kind":"invoke","cmd":"cmd_x","args":{...}}
// taken apart without reading the arguments: they are read later, on the
// handler's thread, so the main thread never spends its time on a long item
// list. Any other text is read whole, as before.
//
// A long text the page sends in several calls (an Apply's item list goes
// with each of a dozen) crosses once: the page hands it over as
//     {"kind":"keep","id":7,"text":<JSON text>}
// and its calls then carry {"\ud800kept":7} where it stands. No value the
// page writes holds that key: it begins with a lone surrogate, which no text
// of the native side's or the keyboard's does.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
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

struct KeepText {
    std::uint64_t id = 0;
    // Unread, as a call's arguments are.
    std::string_view text;
};

// A text to keep, when the message has exactly that layout; none otherwise.
std::optional<KeepText> keep_text(std::string_view message);

// `args` with every reference to a kept text replaced by that text; `kept`
// answers null for a number it does not hold, and the first such number is
// the error.
std::expected<std::string, std::uint64_t> with_kept_texts(
    std::string_view args, const std::function<const std::string*(std::uint64_t)>& kept);

}  // namespace velmont_deck::gtk::bridge_text
