/*
 * Fetches a URL over libcurl and hands back the status and the whole body in memory, or an error
 * text. The GET and POST entry points differ only in what they pass to one blocking transfer
 * routine. That routine checks the address first, then sets up a fresh handle for the call. As
 * data arrives, a callback appends it to the response until the caller's byte limit would be
 * passed.
 */
#include "http/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <mutex>

namespace velmont_deck::http_client {

namespace {

// Callers may arrive on several threads at once; call_once makes the others wait until the first
// has finished libcurl's set-up.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body;
    std::size_t max;
    bool overflow = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // The limit itself is allowed: with max 10 and 8 bytes held, a chunk of 2 fits, while a chunk
    // of 3 is refused whole.
    if (sink->body->size() + n > sink->max) {
        sink->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

// libcurl opens its connections without it: a child started during the
// transfer would hold the connection.
int close_on_exec(void*, curl_socket_t fd, curlsocktype) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

platform::Result<platform::HttpResponse> perform(const std::string& url, const Headers& headers,
                                                 const std::string* body, std::size_t max_bytes, long timeout_seconds) {
    if (!allowed_url(url)) return std::unexpected("refusing to fetch " + url + ": only https addresses are allowed");
    global_init();
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("cannot start an HTTP transfer"));
    platform::HttpResponse response;
    Sink sink{&response.body, max_bytes};
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, redirects included; 0 would mean no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // A redirect may not leave https (curl keeps http for loopback tests).
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "velmont-deck");
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (body) {
        // libcurl keeps the pointer without copying, so the body must outlive the transfer.
        // Setting this option also makes the request a POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    // An HTTP error such as 404 still counts as a completed transfer, so callers must check the
    // status themselves.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // Tested before rc, since the refused chunk also makes rc a write error, which would hide the
    // real reason.
    if (sink.overflow) return std::unexpected("the response from " + url + " is too large");
    if (rc != CURLE_OK) return std::unexpected(std::string(*error ? error : curl_easy_strerror(rc)));
    return response;
}

}  // namespace

// The match is case-sensitive, and the colon or slash after each loopback host keeps a name like
// localhost.example from passing.
bool allowed_url(const std::string& url) {
    if (url.starts_with("https://")) return true;
    for (const char* loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                 "http://[::1]:", "http://[::1]/"})
        if (url.starts_with(loopback)) return true;
    return false;
}

platform::Result<platform::HttpResponse> get(const std::string& url, std::size_t max_bytes, long timeout_seconds) {
    return perform(url, {}, nullptr, max_bytes, timeout_seconds);
}

platform::Result<platform::HttpResponse> platform_get(std::string_view url, std::size_t max_bytes,
                                                      std::chrono::seconds time_limit) {
    return get(std::string(url), max_bytes, static_cast<long>(time_limit.count()));
}

platform::Result<platform::HttpResponse> post(const std::string& url, const Headers& headers, const std::string& body,
                                              long timeout_seconds) {
    // The 1 MiB limit (1,048,576 bytes) applies to the answer, not to the body sent.
    return perform(url, headers, &body, 1 << 20, timeout_seconds);
}

}  // namespace velmont_deck::http_client
