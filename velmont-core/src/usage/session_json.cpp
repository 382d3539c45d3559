/*
 * Walks a parsed JSON value one key at a time and hands back pointers into it, so a result must
 * not outlive the value passed in.
 */
#include "usage/session_json.hpp"

namespace velmont_core::sessions {

// An empty key list gives `v` itself.
const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (std::string_view key : keys) {
        if (!at->is_object()) return nullptr;
        at = at->find(key);
        if (!at) return nullptr;
    }
    return at;
}

const std::string* text_member(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* m = member(v, keys);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace velmont_core::sessions
