#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace velmont_core::json {

struct Position {
    uint32_t line = 1;
    uint32_t column = 0;
};

// A reading or writing failure. `pending` marks an error that was raised
// without a place (a missing field, a failed untagged form): the enclosing
// container gives it the place where the reader stood when it unwound.
struct Error {
    std::string message;
    std::optional<Position> pos;
    bool pending = false;

    // The message, followed by " at line L column C" when the place is known.
    std::string text() const;
};

}  // namespace velmont_core::json
