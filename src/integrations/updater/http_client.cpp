/*
 * Performs a GET over libcurl and follows redirects by hand. http_get() checks the URL, gives one
 * easy handle the options that hold for the whole request, then loops: each pass makes a fresh
 * Transfer, picks the proxy for the current scheme and performs a single transfer. Meanwhile
 * on_header() collects the headers, and on_body() settles the head, enforces the size limit and
 * feeds the consumer. Both write to the Transfer, which http_get() reads afterwards to tell a
 * finished response, a skipped body and a failure apart.
 */
#include "integrations/updater/http_client.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "base/url.h"
#include "integrations/updater/curl_library.h"
#include "integrations/updater/updater_error.h"

namespace tessaryn::updater {

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  const std::string wanted = base::ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (base::ascii_lower(key) == wanted) return value;
  return std::nullopt;
}

std::string HttpError::message() const {
  std::string text = "HTTP " + base::ascii_lower(kind) + " error";
  if (!url.empty()) text += " for url (" + url + ")";
  return text + ": " + cause;
}

std::string HttpError::debug() const {
  return "HttpError { kind: " + kind + ", url: " + (url.empty() ? std::string("None") : debug_quote(url)) +
         ", cause: " + debug_quote(cause) + " }";
}

std::optional<std::string_view> status_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

namespace {

// A variable that is set but empty counts as found, so an empty upper-case one hides its
// lower-case twin and, in proxies_from_environment(), the ALL_PROXY fallback as well.
std::optional<std::string> env_either(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper)) return std::string(v);
  if (const char* v = std::getenv(lower)) return std::string(v);
  return std::nullopt;
}

// One request's response as curl hands it over.
struct Transfer {
  const ChunkFn* on_chunk = nullptr;
  std::uint64_t max_body = UINT64_MAX;
  HttpHead head;
  HeaderList block;   // headers of the response being received
  long block_status = 0;
  bool head_done = false;   // the head of a final (non-1xx) response has ended
  bool head_known = false;  // `head` holds it
  bool skipped = false;     // the body of a non-2xx response was left unread
  bool too_large = false;
  std::uint64_t received = 0;
  const CurlLibrary* library = nullptr;
  CURL* curl = nullptr;
};

// Curl calls this once per complete header line, for every response of a transfer, 1xx replies and
// a proxy's answer to CONNECT included. Each status line therefore starts a new block and drops
// the headers gathered before it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->block.clear();
    t->block_status = 0;
    // In "HTTP/1.1 200 OK" the three characters after the first blank are read digit by digit: 2,
    // 20, 200.
    if (const auto blank = line.find(' '); blank != std::string_view::npos)
      for (const char c : line.substr(blank + 1, 3))
        if (c >= '0' && c <= '9') t->block_status = t->block_status * 10 + (c - '0');
  } else if (line.empty()) {
    if (t->block_status >= 200) t->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->block.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other count would make curl abort the transfer.
  return size * count;
}

// Fixes status and headers once. The first body chunk triggers it, so the consumer sees a complete
// head; http_get() calls it again for responses that had no body. Trailer lines that arrive after
// the body no longer reach `head`.
void settle_head(Transfer& t) {
  if (t.head_known) return;
  long status = 0;
  t.library->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = status;
  t.head.headers = t.block;
  t.head_known = true;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  settle_head(*t);
  const size_t n = size * count;
  if (!is_success(t->head.status)) {
    // Only a 2xx body is wanted: the transfer ends here, and that is no fault.
    t->skipped = true;
    // Accepting fewer bytes than were handed over ends the transfer with CURLE_WRITE_ERROR, which
    // http_get() forgives because `skipped` is set.
    return 0;
  }
  t->received += n;
  // Counted here because a response need not state its length. The chunk that crosses the limit is
  // not delivered: with a limit of 10 and two chunks of 6 bytes, the consumer gets the first only.
  if (t->received > t->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->on_chunk && *t->on_chunk) {
    // Nothing may unwind through curl: a failing consumer ends the transfer.
    try {
      (*t->on_chunk)(t->head, std::span(reinterpret_cast<const std::uint8_t*>(data), n));
    } catch (...) {
      // The exception itself is dropped. `skipped` stays false, so http_get() reports the write
      // error as a failure.
      return 0;
    }
  }
  return n;
}

std::unexpected<HttpError> failed(std::string kind, std::string url, std::string cause, bool insecure = false) {
  return std::unexpected(HttpError{std::move(kind), std::move(url), std::move(cause), insecure});
}

// Other 3xx codes, such as 300 and 304, go back to the caller as the final response.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

// The deleters carry the function table because curl's functions are reached through
// curl_library(), not by name.
struct CurlDeleter {
  const CurlLibrary* library;
  void operator()(CURL* c) const { library->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* library;
  void operator()(curl_slist* s) const { library->slist_free_all(s); }
};

}  // namespace

ProxySettings proxies_from_environment(std::string_view scheme) {
  ProxySettings p;
  // REQUEST_METHOD marks a CGI program, where HTTP_PROXY may hold a request's Proxy header instead
  // of a setting, so no variable is used.
  if (std::getenv("REQUEST_METHOD") != nullptr) return p;
  if (scheme == "https") p.proxy = env_either("HTTPS_PROXY", "https_proxy");
  else if (scheme == "http") p.proxy = env_either("HTTP_PROXY", "http_proxy");
  if (!p.proxy) p.proxy = env_either("ALL_PROXY", "all_proxy");
  p.no_proxy = env_either("NO_PROXY", "no_proxy");
  return p;
}

TransferBounds& transfer_bounds() {
  static TransferBounds bounds;
  return bounds;
}

std::expected<HttpHead, HttpError> http_get(std::string_view url_text, const HeaderList& headers,
                                            const HttpOptions& options, const ChunkFn& on_chunk) {
  auto url = base::Url::parse(url_text);
  if (!url) return failed("Builder", "", url.error());
  // Errors carry this form of the URL. It is replaced after each accepted redirect, so a failure
  // names the hop it happened on.
  std::string log_url = base::url_for_log(*url);
  if (!url->host() || url->host()->empty())
    return failed("Builder", log_url, "URL has no host");
  if (url->scheme() != "http" && url->scheme() != "https")
    return failed("Builder", log_url, "URL scheme is not allowed");
  if (options.https_only && url->scheme() != "https")
    return failed("Builder", log_url, "URL scheme is not https", true);

  const auto& library = curl_library();
  if (!library) return failed("Builder", log_url, "the HTTP client could not be created: " + library.error());
  const CurlLibrary& api = *library;
  // Initialised once for the process: the first caller runs it while others wait. A failure is
  // remembered too, so every later request then ends in the error below.
  static const bool curl_ready = api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_ready ? api.easy_init() : nullptr, CurlDeleter{&api});
  if (!curl) return failed("Builder", log_url, "the HTTP client could not be created");

  std::unique_ptr<curl_slist, SlistDeleter> list(nullptr, SlistDeleter{&api});
  for (const auto& [name, value] : headers) {
    // Curl sends "Name;" as a header with an empty value, whereas "Name:" would remove the header.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure the old list is untouched and still owned by `list`. On success `next` heads the
    // same nodes, so the old pointer is released first; otherwise reset() would free the list it
    // is about to hold.
    curl_slist* next = api.slist_append(list.get(), line.c_str());
    if (!next) return failed("Builder", log_url, "out of memory");
    (void)list.release();
    list.reset(next);
  }

  // Copied once, so one request keeps the same bounds through all its redirects.
  const TransferBounds bounds = transfer_bounds();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  // Redirects are followed here, one request at a time (each with its own proxy).
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_USERAGENT, std::string(kUpdaterUserAgent).c_str());
  // Curl copies string options, which is why the temporary user agent above may vanish, but it
  // does not copy this list: it must outlive every transfer below.
  api.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
  // Windows' TLS (Schannel) also asks whether the certificate was revoked; a
  // revocation server that cannot be reached does not fail the request, as
  // the linux build (which does not ask) would not. Other TLS back ends ignore it.
  api.easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // Lets curl refuse a response by its stated length; on_body() covers the others. UINT64_MAX
  // means no limit and would not fit the signed curl_off_t.
  if (options.max_body != UINT64_MAX)
    api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, bounds.low_speed_bytes);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, bounds.low_speed_seconds);
  // Without it curl waits up to 5 minutes for a server that accepts the
  // connection and never completes the TLS handshake.
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, bounds.connect_ms);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);

  // Redirects are separate transfers here: one deadline spans them all.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
  std::string href = url->href();
  std::string scheme(url->scheme());
  for (int redirects = 0;; ++redirects) {
    if (options.timeout_ms > 0) {
      // Rounded up, so 0.4 ms left still allows a request with a limit of 1 ms. 0 must not reach
      // curl, where it means no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        return failed("Request", log_url, "the request took longer than " + std::to_string(options.timeout_ms) + " ms");
      api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    Transfer t;
    t.on_chunk = &on_chunk;
    t.max_body = options.max_body;
    t.library = &api;
    t.curl = c;
    // Curl need not write a text for every failure; without this, one from an earlier pass could
    // be reported.
    error_buffer[0] = '\0';
    // Our own reading of the environment replaces curl's, for this request's scheme.
    const ProxySettings proxy = proxies_from_environment(scheme);
    api.easy_setopt(c, CURLOPT_URL, href.c_str());
    // An empty string switches proxies off, while null would let curl read the environment itself.
    api.easy_setopt(c, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
    api.easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : nullptr);
    // The Transfer is new in each pass, so both pointers must be set again before curl calls back.
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = api.easy_perform(c);
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A non-2xx response is complete enough once its status is known: its body is never used.
    const bool complete = rc == CURLE_OK || (t.skipped && rc == CURLE_WRITE_ERROR) || (status >= 300 && !t.too_large);
    // A 404 whose body on_body() refused passes as complete. A 200 whose consumer threw also has
    // CURLE_WRITE_ERROR, but `skipped` is false, so it fails here.
    if (!complete) {
      std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(api.easy_strerror(rc));
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        cause = "the body is longer than " + std::to_string(options.max_body) + " bytes";
      // A stated length over the limit ends the transfer before on_body() sees a byte, so curl's
      // own code is tested beside `too_large`.
      const bool body = t.head_done || t.too_large || rc == CURLE_FILESIZE_EXCEEDED;
      return failed(body ? "Body" : "Request", log_url, std::move(cause));
    }
    settle_head(t);
    char* location = nullptr;
    // Curl has already resolved a relative Location against the request's URL. The string belongs
    // to the handle and is parsed before the next transfer replaces it; without a Location it
    // stays null, and the redirect response itself is returned.
    api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!is_followed_redirect(status) || location == nullptr) return t.head;

    // `redirects` counts those already followed, so at most eleven requests are sent: the first
    // and ten redirects.
    if (redirects == kMaxRedirects)
      return failed("Redirect", log_url, "more than " + std::to_string(kMaxRedirects) + " redirects");
    auto next = base::Url::parse(location);
    if (!next) return failed("Redirect", log_url, "the redirect target is not a URL");
    const std::string next_log = base::url_for_log(*next);
    if (next->scheme() != "http" && next->scheme() != "https")
      return failed("Redirect", next_log, "redirect to a scheme other than http or https");
    if (options.https_only && next->scheme() != "https")
      return failed("Redirect", next_log, "redirect from https to a scheme other than https", true);
    if (!next->host() || next->host()->empty())
      return failed("Redirect", next_log, "the redirect target has no host");
    href = next->href();
    scheme = std::string(next->scheme());
    log_url = next_log;
  }
}

}  // namespace tessaryn::updater
