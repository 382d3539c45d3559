/*
 * Serves the program's built-in assets to WebKit under the "deck" scheme. register_on() ties the
 * scheme to a web context, and serve() then answers each request by turning its URI into an asset
 * path, looking that up and sending the bytes with their headers, or an error through fail().
 */
#include "platform/gtk/scheme.hpp"

#include <webkit2/webkit2.h>

#include <string>

#include "platform/gtk/assets.hpp"
#include "platform/gtk/bridge_origin.hpp"

namespace velmont_deck::gtk::scheme {

namespace {

void fail(WebKitURISchemeRequest* request, const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = bridge_origin::asset_path(uri ? uri : "");
    // A URI that yields no path and a path with no asset end in the same not-found error.
    const assets::Asset* asset = path ? assets::find(*path) : nullptr;
    if (!asset) {
        fail(request, std::string("no such file: ") + (uri ? uri : ""));
        return;
    }
    // The bytes live as long as the program: no copy.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // Keeps WebKit to the declared type instead of guessing one from the content.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // A prefix test, so that "text/html; charset=utf-8" gets the policy as well. Other types go
    // without it.
    if (mime.starts_with("text/html")) {
        const std::string csp(assets::content_security_policy());
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops only the references made here; the request keeps what it still needs to send.
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void register_on(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "deck", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure makes WebKit treat these pages like https ones, so they do not count as insecure
    // content; CORS-enabled lets cross-origin requests be made to the scheme. The name must match
    // the one registered above.
    webkit_security_manager_register_uri_scheme_as_secure(security, "deck");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "deck");
}

}  // namespace velmont_deck::gtk::scheme
