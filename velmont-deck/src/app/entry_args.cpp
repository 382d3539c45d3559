/*
 * Copies argv into cleaned strings, then picks the headless mode from the first two of them, where
 * an empty list still means headless and only nullopt means desktop.
 */
#include "app/entry_args.hpp"

#include <string_view>

#include "json/write.hpp"

namespace velmont_deck::headless {

namespace {

// The last normal component: separators repeated or trailing and "."
// components do not count, and a path ending in ".." has none.
std::optional<std::string_view> file_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t pos = 0;
    // With "bin/vdeck/" the last round starts at pos 10, the size, and finds an empty part, so
    // "vdeck" stays.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") last = part;
        pos = slash + 1;
    }
    // Only a final ".." counts: "../vdeck" still gives "vdeck".
    if (last && *last == "..") return std::nullopt;
    return last;
}

}  // namespace

std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    out.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) out.push_back(velmont_core::json::lossy_utf8(argv[i] ? argv[i] : ""));
    return out;
}

std::optional<std::vector<std::string>> vdeck_args(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    auto name = file_name(args[0]);
    if (!name) return std::nullopt;
    // Tested first, so "vdeck vdeck" keeps its second word as an argument.
    if (*name == "vdeck" || *name == "vdeck.exe") return std::vector<std::string>(args.begin() + 1, args.end());
    // With exactly two arguments, begin() + 2 is end().
    if (args.size() >= 2 && args[1] == "vdeck") return std::vector<std::string>(args.begin() + 2, args.end());
    return std::nullopt;
}

}  // namespace velmont_deck::headless
