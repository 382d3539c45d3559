#pragma once
// A command argument that many calls in a row send unchanged: the Manager's
// Apply sends the same item list and the same switches with the plan and the
// rules call of every tool. Read as Shared<T>, the value is read once and
// handed out again while the next call's tree is the same, member for
// member (json::same_tree). Reading a tree is a function of the tree alone,
// so an equal tree reads to the equal value; only values that read without
// error are kept, one per type, and a failing read reports as it always
// did.

#include <memory>
#include <mutex>

#include "json/read.hpp"

namespace velmont_deck {

template <class T>
struct Shared {
    std::shared_ptr<const T> value = std::make_shared<const T>();
    const T& operator*() const { return *value; }
    const T* operator->() const { return value.get(); }
};

namespace detail {

// The last tree read as a T, and what it read to.
template <class T>
struct LastRead {
    struct Entry {
        velmont_core::json::Value tree;
        std::shared_ptr<const T> value;
    };
    std::mutex mu;
    std::shared_ptr<const Entry> last;

    static LastRead& of_type() {
        static LastRead memo;
        return memo;
    }
};

}  // namespace detail

}  // namespace velmont_deck

namespace velmont_core::json {

template <class T>
struct Codec<velmont_deck::Shared<T>> {
    static Status read(const Value& v, velmont_deck::Shared<T>& out, const Ctx& ctx) {
        auto& memo = velmont_deck::detail::LastRead<T>::of_type();
        std::shared_ptr<const typename velmont_deck::detail::LastRead<T>::Entry> last;
        {
            std::lock_guard lock(memo.mu);
            last = memo.last;
        }
        // Compared outside the lock: an entry is never changed once kept.
        if (last && same_tree(last->tree, v)) {
            out.value = last->value;
            return {};
        }
        auto value = std::make_shared<T>();
        if (auto st = read_value(v, *value, ctx); !st) return st;
        out.value = value;
        auto entry = std::make_shared<const typename velmont_deck::detail::LastRead<T>::Entry>(
            typename velmont_deck::detail::LastRead<T>::Entry{v, std::move(value)});
        std::lock_guard lock(memo.mu);
        memo.last = std::move(entry);
        return {};
    }
};

}  // namespace velmont_core::json
