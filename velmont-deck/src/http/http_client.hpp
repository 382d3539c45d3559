#pragma once
// A few blocking HTTPS requests over libcurl, for the updater, the analytics
// client and the platform's plain GET (the GTK platform's and deck-ipc's).
// Redirects are followed only to https (or to loopback http, which the tests
// serve); bodies are capped.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace velmont_deck::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A failure is the transfer's own text; any status counts as a response.
platform::Result<platform::HttpResponse> get(const std::string& url, std::size_t max_bytes, long timeout_seconds);
platform::Result<platform::HttpResponse> post(const std::string& url, const Headers& headers, const std::string& body,
                                              long timeout_seconds);

// Platform::http_get over `get`.
platform::Result<platform::HttpResponse> platform_get(std::string_view url, std::size_t max_bytes,
                                                      std::chrono::seconds time_limit);

// https, or http to 127.0.0.1 / localhost / [::1].
bool allowed_url(const std::string& url);

}  // namespace velmont_deck::http_client
