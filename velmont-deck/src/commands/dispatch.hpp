#pragma once
// The one way into the commands, for the web views and deck-ipc alike. The
// dispatcher maps a command name to its handler and runs each call as a task
// on the handler pool; answers arrive in completion order.
//
// A handler is a function
//     IpcResult<R> handler(const Call& call, A1 a1, A2 a2, ...)
// registered with one JSON key per argument:
//     table.add("cmd_open_path", cmd_open_path, "input");
// Before the body runs, each argument is read, in order, from the member of
// the argument object under its key with the type's json::Codec:
// - a missing key rejects with "command {} missing required key {}", except
//   for a std::optional<T> argument, which reads as none;
// - a value the reader refuses rejects with
//   "invalid args `{}` for command `{}`: {}" and the reader's message;
// - a record argument is also accepted as an array of its fields in
//   declared order, and unknown keys are skipped (json::RecordReader);
// - a Channel argument is read from {"__channel": <id>};
// - further keys of the argument object are ignored; a key repeated in the
//   argument object counts once, with its last value.
// The result is written as compact JSON in its declared key order (null for
// IpcResult<void>); a failure rejects with the IpcError object.
//
// A handler that waits on a child process, the network or the user is
// registered with add_blocking: it runs on the blocking pool, so that no
// number of such calls can keep the handler threads from the others.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app_context.hpp"
#include "ipc/channel.hpp"
#include "ipc/ipc_error.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/platform.hpp"

namespace velmont_deck::dispatch {

using Request = platform::CommandCall;
using Reply = platform::CommandReply;
using Responder = platform::CommandResponder;

// What the frame hands a handler besides its JSON arguments.
class Call {
public:
    Call(AppContext& app, std::string command, std::string window)
        : app_(&app), command_(std::move(command)), window_(std::move(window)) {}

    AppContext& app() const { return *app_; }
    const std::string& command() const { return command_; }
    // The window that sent the call.
    const std::string& window() const { return window_; }

private:
    AppContext* app_;
    std::string command_;
    std::string window_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The frame's own rejection texts.
std::string missing_key(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reader_message);
// A plain-text rejection value.
Reply reject_text(std::string_view text);
Reply reject_error(const IpcError& e);
std::expected<Channel, std::string> read_channel(const Call& call, const velmont_core::json::Value& v);

template <class T>
std::expected<T, std::string> read_arg(const Call& call, const velmont_core::json::Value& args, std::string_view key) {
    const velmont_core::json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v) {
        if constexpr (is_optional<T>::value) return T{};
        else return std::unexpected(missing_key(call.command(), key));
    }
    if constexpr (std::is_same_v<T, Channel>) {
        auto ch = read_channel(call, *v);
        if (!ch) return std::unexpected(invalid_args(key, call.command(), ch.error()));
        return std::move(*ch);
    } else {
        auto read = velmont_core::json::from_value<T>(*v);
        if (!read) return std::unexpected(invalid_args(key, call.command(), read.error().text()));
        return std::move(*read);
    }
}

template <class R>
Reply answer(IpcResult<R>&& result) {
    if (!result) return reject_error(result.error());
    if constexpr (std::is_void_v<R>) {
        return Reply{true, "null"};
    } else {
        // A result that cannot be written is a failure of the command, told
        // in the one error shape like every other.
        auto text = velmont_core::json::to_text(*result);
        if (!text) return reject_error(IpcError("internal", text.error().message));
        return Reply{true, std::move(*text)};
    }
}

template <class R, class... A, std::size_t... I>
Reply run(const std::function<IpcResult<R>(const Call&, A...)>& fn, const Call& call,
          const velmont_core::json::Value& args, const std::array<std::string_view, sizeof...(A)>& keys,
          std::index_sequence<I...>) {
    std::tuple<std::optional<std::decay_t<A>>...> values;
    std::string failure;
    // Left to right, stopping at the first argument that cannot be read.
    bool read_all = ([&] {
        auto v = read_arg<std::decay_t<A>>(call, args, keys[I]);
        if (!v) {
            failure = std::move(v.error());
            return false;
        }
        std::get<I>(values).emplace(std::move(*v));
        return true;
    }() && ...);
    if (!read_all) return reject_text(failure);
    return answer<R>(fn(call, std::move(*std::get<I>(values))...));
}

}  // namespace detail

class CommandTable {
public:
    using Runner = std::function<Reply(const Call&, const velmont_core::json::Value& args)>;

    struct Entry {
        Runner run;
        // Runs on the blocking pool.
        bool blocking = false;
    };

    template <class F, class... Keys>
    void add(std::string name, F handler, Keys... keys) {
        add_function(std::move(name), false, std::function{std::move(handler)},
                     std::array<std::string_view, sizeof...(Keys)>{std::string_view(keys)...});
    }
    template <class F, class... Keys>
    void add_blocking(std::string name, F handler, Keys... keys) {
        add_function(std::move(name), true, std::function{std::move(handler)},
                     std::array<std::string_view, sizeof...(Keys)>{std::string_view(keys)...});
    }

    const Entry* find(std::string_view name) const;

private:
    template <class R, class... A, std::size_t N>
    void add_function(std::string name, bool blocking, std::function<IpcResult<R>(const Call&, A...)> fn,
                      std::array<std::string_view, N> keys) {
        static_assert(N == sizeof...(A), "one JSON key per argument");
        insert(std::move(name),
               Entry{[fn = std::move(fn), keys](const Call& call, const velmont_core::json::Value& args) {
                         return detail::run<R, A...>(fn, call, args, keys, std::index_sequence_for<A...>{});
                     },
                     blocking});
    }
    // A name registered twice is a programming error and stops the program.
    void insert(std::string name, Entry entry);

    std::map<std::string, Entry, std::less<>> entries_;
};

class Dispatcher {
public:
    Dispatcher(AppContext& app, CommandTable table) : app_(app), table_(std::move(table)) {}

    // Starts the named handler as a task (on the handler pool, or the
    // blocking one) and returns true; `respond` is called once, on a pool
    // thread, with its answer. An unknown name (compared byte
    // for byte) returns false after answering "Command {} not found".
    bool dispatch(Request request, Responder respond);

private:
    AppContext& app_;
    CommandTable table_;
};

}  // namespace velmont_deck::dispatch
