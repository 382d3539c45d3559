#pragma once
// The error every command rejects with. The UI shows `message` and never
// branches on `code`; codes are for logs and tests.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "json/read.hpp"

namespace velmont_deck::error {

struct IpcError {
    std::string code;
    std::string message;
    // Always null in this program, but always written.
    velmont_core::json::Value details;

    IpcError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

    // The code follows the variant; the message is the core's display text,
    // unchanged, so the shell adds no prefix.
    static IpcError from(const velmont_core::CoreError& e);
};

// The command error code of a core error variant.
std::string_view code_of(velmont_core::CoreError::Kind kind);

// The rejection value of a call: the error as a generic JSON object, keys
// sorted ("code", "details", "message"), compact. Should writing fail (a
// message that is not UTF-8), the failure's text as a JSON string.
std::string rejection_json(const IpcError& e);

}  // namespace velmont_deck::error

namespace velmont_deck {
using error::IpcError;
template <class T>
using IpcResult = std::expected<T, IpcError>;

// A core result passed up by a handler: the value, or IpcError::from.
template <class T>
IpcResult<T> from_core(velmont_core::CoreResult<T>&& r) {
    if (!r) return std::unexpected(IpcError::from(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}
}  // namespace velmont_deck

namespace velmont_core::json {
template <>
struct Codec<velmont_deck::IpcError> {
    static Value write(const velmont_deck::IpcError& e) {
        Value o = Value::object();
        o.push("code", e.code);
        o.push("message", e.message);
        o.push("details", e.details);
        return o;
    }
};
}  // namespace velmont_core::json
