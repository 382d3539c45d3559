/*
 * Carries a request from its command name to one answer. The name is looked up before anything is
 * scheduled; a task then parses the argument text, calls the entry's runner and passes the reply
 * to the responder. The frame's own rejections are plain JSON strings, while handler failures and
 * caught exceptions carry the IpcError object. Tasks point back into the dispatcher and its table,
 * so the dispatcher must outlive every task it starts.
 */
#include "commands/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "json/parse.hpp"

namespace velmont_deck::dispatch {

namespace json = velmont_core::json;

namespace detail {

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reader_message) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reader_message);
}

Reply reject_text(std::string_view text) {
    return Reply{false, json::write(json::Value(json::lossy_utf8(text))).value_or("null")};
}

Reply reject_error(const IpcError& e) { return Reply{false, error::rejection_json(e)}; }

namespace {
struct ChannelRef {
    uint32_t id = 0;
};
}  // namespace

std::expected<Channel, std::string> read_channel(const Call& call, const json::Value& v) {
    ChannelRef ref;
    auto st = json::RecordReader(v, json::Ctx{}, "a channel").required("__channel", ref.id).finish();
    if (!st) return std::unexpected(st.error().message);
    return Channel(call.app().platform(), call.window(), ref.id);
}

}  // namespace detail

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

void CommandTable::insert(std::string name, Entry entry) {
    // Without this check emplace would keep the first handler and silently drop the second.
    if (entries_.contains(name)) {
        std::fprintf(stderr, "command %s registered twice\n", name.c_str());
        std::abort();
    }
    entries_.emplace(std::move(name), std::move(entry));
}

bool Dispatcher::dispatch(Request request, Responder respond) {
    const CommandTable::Entry* entry = table_.find(request.command);
    if (!entry) {
        respond(detail::reject_text("Command " + request.command + " not found"));
        return false;
    }
    // The runner is captured by address: map nodes stay where they are, and the dispatcher does
    // not change its table after construction.
    auto task = [this, runner = &entry->run, request = std::move(request), respond = std::move(respond)]() mutable {
        // Parsing is left to the task, so malformed text is answered through `respond` after
        // dispatch has already returned true. With an empty text, request.args is used as the
        // sender filled it.
        if (!request.args_text.empty()) {
            auto args = json::parse(request.args_text);
            if (!args) {
                respond(detail::reject_text("a bridge message must be a JSON object"));
                return;
            }
            request.args = std::move(*args);
            request.args_text = {};
        }
        Call call(app_, request.command, request.window);
        Reply reply;
        try {
            reply = (*runner)(call, request.args);
        } catch (const std::exception& e) {
            // Handlers report failures as values; this only catches a library
            // that threw past them, so the caller still gets an answer.
            reply = detail::reject_error(IpcError("internal", e.what()));
        } catch (...) {
            reply = detail::reject_error(IpcError("internal", "command handler failed"));
        }
        respond(std::move(reply));
    };
    if (entry->blocking) app_.spawn_blocking(std::move(task));
    else app_.spawn(std::move(task));
    return true;
}

}  // namespace velmont_deck::dispatch
