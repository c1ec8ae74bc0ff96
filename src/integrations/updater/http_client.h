// The update service's HTTP GET over libcurl: HTTP/1.1, at most ten
// redirects to http or https (https only when asked), the system's
// certificate store, proxies from the environment chosen for each request,
// a bounded body delivered chunk by chunk, a bounded connection set-up, and a
// transfer that stalls ended.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaryn::updater {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header's value (name compared without regard to case), the first one.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

inline constexpr std::string_view kUpdaterUserAgent = "tessaryn-updater/1.0";

struct HttpError {
  std::string kind;   // "Builder", "Request", "Redirect", "Body", "Decode"
  std::string url;    // the request's URL without user information, query and fragment
  std::string cause;
  // The URL, or a redirect's target, is not https while only https is allowed.
  bool insecure = false;
  std::string message() const;
  std::string debug() const;
};

struct HttpHead {
  long status = 0;
  HeaderList headers;  // of the final response
};

struct HttpOptions {
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool https_only = false;  // refuse an http URL and a redirect to one
  std::uint64_t max_body = UINT64_MAX;  // bytes of a 2xx body; more ends the transfer
  // The whole request, redirects included, in milliseconds; 0: no limit.
  long timeout_ms = 0;
};

// The bounds of the update service's transfers. Fixed in the program; tests
// lower them to reach them quickly.
struct TransferBounds {
  std::uint64_t manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t installer_bytes = std::uint64_t{512} << 20;
  // A transfer that moves fewer than `low_speed_bytes` a second for
  // `low_speed_seconds` in a row is ended.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 30;
  // Connecting, TLS handshake included (and a proxy's tunnel), per request.
  long connect_ms = 15'000;
  // The whole of each update check request, redirects included.
  long check_request_ms = 60'000;
};
TransferBounds& transfer_bounds();

// Called for each body chunk of a final response with a 2xx status, after
// the head; the body of any other status is not read.
using ChunkFn = std::function<void(const HttpHead& head, std::span<const std::uint8_t> chunk)>;

// One GET with `headers` (the User-Agent is set here), following redirects
// itself so that each request gets the proxy of its own scheme. Returns the
// final response's head once the body has ended. A failure once a 2xx head
// has arrived is a "Body" error, before it a "Request" error.
std::expected<HttpHead, HttpError> http_get(std::string_view url, const HeaderList& headers,
                                            const HttpOptions& options, const ChunkFn& on_chunk);

// The standard reason phrase of a status code, none for an unknown code.
std::optional<std::string_view> status_reason(long status);

// "NAME=value" proxies from the environment as the update service uses them:
// upper-case variable first, none at all when REQUEST_METHOD is set.
struct ProxySettings {
  std::optional<std::string> proxy;     // for the request's scheme
  std::optional<std::string> no_proxy;
};
ProxySettings proxies_from_environment(std::string_view scheme);

}  // namespace tessaryn::updater
