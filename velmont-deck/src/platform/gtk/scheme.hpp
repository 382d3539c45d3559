#pragma once
// The deck:// scheme: serves the embedded web UI, registered secure and
// CORS-enabled, pages with the strict content-security policy.

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmont_deck::gtk::scheme {

void register_on(WebKitWebContext* context);

}  // namespace velmont_deck::gtk::scheme
