// The views' messages to the native side (see ui/src/ipc/bridge.ts for the
// protocol): each is one JSON object told apart by "kind", answered with
// {"ok": <value>} or {"err": <rejection>} as a JSON text.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/gtk/bridge_origin.hpp"
#include "platform/gtk/bridge_text.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "platform/gtk/window.hpp"

namespace velmont_deck::gtk {

namespace json = velmont_core::json;

namespace {

// Pastes value_json in as it stands, so it must already be JSON: wrap(true, "null") gives
// {"ok":null}.
std::string wrap(bool ok, std::string_view value_json) {
    return std::string(ok ? "{\"ok\":" : "{\"err\":") + std::string(value_json) + "}";
}

// Falls back to an empty JSON string if writing fails, so the answer built around it stays valid
// JSON.
std::string text_json(std::string_view text) {
    return json::write(json::Value(json::lossy_utf8(text))).value_or("\"\"");
}

std::string value_json(const json::Value& v) { return json::write(v).value_or("null"); }

// Points into msg, so the result is good only while msg lives. A message that is not an object has
// no members.
const json::Value* member(const json::Value& msg, std::string_view key) {
    return msg.is_object() ? msg.find(key) : nullptr;
}

// A member of another type counts as missing, so callers handle both cases with one default or one
// error.
std::optional<std::string> string_member(const json::Value& msg, std::string_view key) {
    const json::Value* v = member(msg, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// Accepts the three forms a JSON number is stored in: 680 held as an unsigned integer comes back
// as 680.0. Integers beyond 2^53 may be rounded.
std::optional<double> number_member(const json::Value& msg, std::string_view key) {
    const json::Value* v = member(msg, key);
    if (!v || !v->is_number()) return std::nullopt;
    const json::Number& n = v->as_number();
    switch (n.tag) {
        case json::Number::Tag::U64:
            return static_cast<double>(n.u);
        case json::Number::Tag::I64:
            return static_cast<double>(n.i);
        case json::Number::Tag::F64:
            return n.f;
    }
    return std::nullopt;
}

// Texts a page keeps at once; a page that forgets to let go of its texts
// loses the oldest, and sends them again when it calls with them.
constexpr std::size_t max_kept_texts = 8;

// Work that may block (network, D-Bus) runs off the main thread; its answer
// is handed back to it.
void off_main(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace

// Takes one reference on the reply and one on its context, so both outlive the signal that brought
// them. answer gives both back, so every held reply needs exactly one answer: with none they leak
// and the page goes on waiting, with two they are released twice.
GtkPlatform::PendingReply GtkPlatform::hold(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    return PendingReply{reply, context};
}

// Wraps the text at once, so the posted closure owns all it needs. On the main thread the reply is
// given before this returns, which the close and restart paths rely on.
void GtkPlatform::answer(PendingReply pending, bool ok, std::string json_text) {
    auto give = [this, pending, text = wrap(ok, json_text)] {
        // The events emitted before this answer reach the page before it.
        deliver_events();
        // The string has to be made in the page's own context, which is why hold keeps it.
        JSCValue* result = jsc_value_new_string(pending.context, text.c_str());
        webkit_script_message_reply_return_value(pending.reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    };
    // The reply belongs to the main thread; answers come from any thread.
    if (std::this_thread::get_id() == main_thread_) give();
    else post_main(std::move(give));
}

// Tries the special text forms first, a text to keep and then a command call, and parses the whole
// message only when neither fits. The reply is held before any check, so every refusal below can
// go through answer.
void GtkPlatform::on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* message_reply) {
    PendingReply pending = hold(value, message_reply);
    // The page is judged by its address at the time of each message, before anything in the
    // message is read.
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !bridge_origin::may_call_commands(uri)) {
        answer(pending, false, text_json("this page may not call Velmont Deck"));
        return;
    }
    if (!jsc_value_is_string(value)) {
        answer(pending, false, text_json("a bridge message must be a JSON text"));
        return;
    }
    // Owned here: each path frees it with g_free, after copying or parsing what it needs.
    gchar* raw = jsc_value_to_string(value);
    if (auto keep = bridge_text::keep_text(raw ? raw : "")) {
        // A text sent again under the same number replaces the kept one.
        w.kept_texts.insert_or_assign(keep->id, std::string(keep->text));
        g_free(raw);
        // The page numbers its texts in order: the oldest go first.
        while (w.kept_texts.size() > max_kept_texts) w.kept_texts.erase(w.kept_texts.begin());
        answer(pending, true, "null");
        return;
    }
    // A command call goes on to its handler unread: its arguments are read on
    // the handler's thread.
    if (auto call = bridge_text::invoke_text(raw ? raw : ""); call && command_handler_) {
        platform::CommandCall request;
        request.command = std::string(call->command);
        request.window = w.label;
        // Puts the kept texts in place of the references to them before the handler is called, so
        // the handler gets complete arguments and has no need of kept_texts.
        auto spliced = bridge_text::with_kept_texts(call->args, [&w](std::uint64_t id) -> const std::string* {
            auto it = w.kept_texts.find(id);
            return it == w.kept_texts.end() ? nullptr : &it->second;
        });
        g_free(raw);
        if (!spliced) {
            // The page sends the call again with the text in it.
            answer(pending, false,
                   R"({"code":"kept_text_missing","details":null,"message":"A text this call refers to is not kept"})");
            return;
        }
        request.args_text = std::move(*spliced);
        command_handler_(std::move(request),
                         [this, pending](platform::CommandReply r) { answer(pending, r.ok, std::move(r.json)); });
        return;
    }
    auto parsed = json::parse(raw ? raw : "");
    g_free(raw);
    if (!parsed || !parsed->is_object()) {
        answer(pending, false, text_json("a bridge message must be a JSON object"));
        return;
    }
    json::Value& msg = *parsed;
    // A missing kind becomes an empty one and ends at the unknown-kind answer.
    const std::string kind = string_member(msg, "kind").value_or("");

    // Comes here when invoke_text did not take the call or there is no handler. The arguments then
    // travel as a parsed value in args, not as text in args_text.
    if (kind == "invoke") {
        auto cmd = string_member(msg, "cmd");
        if (!cmd) {
            answer(pending, false, text_json("an invoke message needs \"cmd\""));
            return;
        }
        if (!command_handler_) {
            answer(pending, false, text_json("Command " + *cmd + " not found"));
            return;
        }
        platform::CommandCall request;
        request.command = *cmd;
        request.window = w.label;
        // Taken out of the message rather than copied: an item list is thousands of nodes.
        if (json::Value* args = msg.find("args")) request.args = std::move(*args);
        command_handler_(std::move(request),
                         [this, pending](platform::CommandReply r) { answer(pending, r.ok, std::move(r.json)); });
        return;
    }
    // The range is checked before the cast, because converting a double that does not fit an
    // unsigned integer is undefined. Forgetting an unknown id, or giving none, is still answered
    // with ok.
    if (kind == "forget") {
        // The page's numbers are whole numbers a script can count to.
        if (auto id = number_member(msg, "id"); id && *id >= 0 && *id <= 9007199254740991.0)
            w.kept_texts.erase(static_cast<std::uint64_t>(*id));
        answer(pending, true, "null");
        return;
    }
    if (kind == "emit") {
        auto event = string_member(msg, "event");
        if (!event) {
            answer(pending, false, text_json("an emit message needs \"event\""));
            return;
        }
        const json::Value* payload = member(msg, "payload");
        auto sent = emit(*event, payload ? *payload : json::Value());
        answer(pending, sent.has_value(), sent ? "null" : text_json(sent.error()));
        return;
    }
    if (kind == "window") {
        bridge_window_op(w, msg, pending);
        return;
    }
    if (kind == "clipboard") {
        // Without a "text" string, an empty text is written to the clipboard.
        auto written = write_clipboard(string_member(msg, "text").value_or(""));
        answer(pending, written.has_value(), written ? "null" : text_json(written.error()));
        return;
    }
    if (kind == "restart") {
        // Answered first, since restart may end the process and with it the chance to reply.
        answer(pending, true, "null");
        restart();
        return;
    }
    if (kind == "updater") {
        const std::string op = string_member(msg, "op").value_or("");
        // Refused before a thread is started, so the code below can take whatever is not "check"
        // as "install".
        if (op != "check" && op != "install") {
            answer(pending, false, text_json("unknown updater operation: " + op));
            return;
        }
        off_main([this, op, pending] {
            bool ok = true;
            // Hides the method of the same name, hence this->answer at the end.
            std::string answer = "null";
            if (op == "check") {
                auto found = check_update();
                ok = found.has_value();
                if (!found) {
                    answer = text_json(found.error());
                } else if (*found) {
                    // An offer is an object with version and body; when the check finds no update,
                    // the answer stays "null", still under ok.
                    json::Value offer = json::Value::object();
                    offer.push("version", (*found)->version);
                    offer.push("body", (*found)->notes ? json::Value(*(*found)->notes) : json::Value());
                    answer = value_json(offer);
                }
            } else {
                auto installed = install_update();
                ok = installed.has_value();
                if (!installed) answer = text_json(installed.error());
            }
            this->answer(pending, ok, std::move(answer));
        });
        return;
    }
    if (kind == "dialog") {
        if (string_member(msg, "op").value_or("") != "pickFolder") {
            answer(pending, false, text_json("unknown dialog operation"));
            return;
        }
        // No folder picked is a normal result: the page gets ok with null, not an error.
        bridge_pick_folder(string_member(msg, "title").value_or(""), [this, pending](std::optional<std::string> picked) {
            answer(pending, true, picked ? text_json(*picked) : std::string("null"));
        });
        return;
    }
    if (kind == "notification") {
        const std::string op = string_member(msg, "op").value_or("");
        if (op == "permission" || op == "request") {
            answer(pending, true, notifications_permitted() ? "\"granted\"" : "\"denied\"");
            return;
        }
        if (op != "show") {
            answer(pending, false, text_json("unknown notification operation: " + op));
            return;
        }
        // The texts are copied into the closure, because msg is gone once this function returns.
        off_main([this, pending, title = string_member(msg, "title").value_or(""),
                  body = string_member(msg, "body").value_or("")] {
            auto shown = notify(title, body);
            answer(pending, shown.has_value(), shown ? "null" : text_json(shown.error()));
        });
        return;
    }
    answer(pending, false, text_json("unknown bridge message kind: " + kind));
}

void GtkPlatform::bridge_window_op(Window& w, const json::Value& msg, PendingReply pending) {
    const std::string op = string_member(msg, "op").value_or("");
    // Starts out as success, so a hide that on_hide_requested turns down is still answered with
    // ok.
    platform::Status done;
    if (op == "hide") {
        if (on_hide_requested(w)) done = hide_window(w.label);
    } else if (op == "show") {
        done = show_window(w.label);
    } else if (op == "close") {
        // Answer first: a window that goes away takes its page with it.
        answer(pending, true, "null");
        // A false result from on_close_requested leaves the window open. After the destroy, w is
        // not touched again, hence the return.
        if (on_close_requested(w)) gtk_widget_destroy(w.window);
        return;
    } else if (op == "setSize") {
        auto width = number_member(msg, "width");
        auto height = number_member(msg, "height");
        if (!width || !height) done = std::unexpected(std::string("setSize needs a numeric width and height"));
        else done = set_inner_size(w.label, *width, *height);
    } else {
        done = std::unexpected("unknown window operation: " + op);
    }
    answer(pending, done.has_value(), done ? "null" : text_json(done.error()));
}

}  // namespace velmont_deck::gtk
