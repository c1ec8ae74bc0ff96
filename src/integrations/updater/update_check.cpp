/*
 * Builds an Updater from the application's configuration and uses it to ask the endpoints whether
 * a newer release exists. get_updater gathers the inputs, and make_updater validates them through
 * read_updater_config. check_for_update then expands each endpoint's template, fetches and parses
 * the manifest, and stops at the first one that reads as a release. That release is matched to
 * this installation's package kind and compared with the current version; the resulting Update
 * carries copies of the settings, so it does not refer back to the Updater.
 */
#include "integrations/updater/update_check.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/os.h"

namespace tessaryn::updater {
namespace {

// Configuration faults use the same error kind as an unreadable manifest.
UpdaterError config_error(std::string message) {
  return UpdaterError::with_text(UpdaterErrorKind::Serialization, std::move(message));
}

std::expected<bool, UpdaterError> read_flag(const nlohmann::ordered_json& section, const char* name) {
  // Only a missing key means false. An explicit null is present and not a boolean, so it is an
  // error.
  if (!section.contains(name)) return false;
  const auto& v = section[name];
  if (!v.is_boolean())
    return std::unexpected(config_error(fmt::format("invalid type: {}, expected a boolean", base::describe_json_value(v, "unit value"))));
  return v.get<bool>();
}

// A sequence of strings; `list` and `item` name the sequence and one of its
// entries in the errors.
std::expected<std::vector<std::string>, UpdaterError> read_text_list(const nlohmann::ordered_json& value,
                                                                      std::string_view list, std::string_view item) {
  if (!value.is_array()) {
    return std::unexpected(config_error(fmt::format("invalid type: {}, expected a sequence", list)));
  }
  std::vector<std::string> texts;
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::unexpected(config_error(fmt::format("invalid type: {}, expected a string", item)));
    texts.push_back(entry.get<std::string>());
  }
  return texts;
}

std::string encode_version(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed, which
    // would break both the comparison and the table index.
    const auto b = static_cast<unsigned char>(ch);
    // '+' is escaped because query strings commonly read it as a space: "1.2.0+5" becomes
    // "1.2.0%2B5".
    if (b < 0x20 || b >= 0x7F || ch == '+') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// Keys that are absent keep UpdaterConfig's defaults. An empty endpoint list is accepted here and
// refused later by make_updater.
std::expected<UpdaterConfig, UpdaterError> read_updater_config(const nlohmann::ordered_json& section) {
  UpdaterConfig config;
  if (!section.is_object()) return std::unexpected(config_error("invalid type: the updater section is not a map"));
  if (section.contains("endpoints")) {
    auto endpoints = read_text_list(section["endpoints"], "`endpoints`", "an endpoint");
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    config.endpoints = std::move(*endpoints);
  }
  if (section.contains("pubkey")) {
    if (!section["pubkey"].is_string()) return std::unexpected(config_error("invalid type: `pubkey`, expected a string"));
    config.pubkey = section["pubkey"].get<std::string>();
  }
  // A null `windows` counts as absent, unlike a null in the keys read above.
  if (section.contains("windows") && !section["windows"].is_null()) {
    const auto& windows = section["windows"];
    if (!windows.is_object()) return std::unexpected(config_error("invalid type: `windows`, expected a map"));
    if (windows.contains("installMode")) {
      const auto& mode = windows["installMode"];
      // A mode that is not a string matches none of the names below and ends in the
      // unknown-variant error, which describes the value actually found.
      const std::string text = mode.is_string() ? mode.get<std::string>() : "";
      if (text == "basicUi") config.install_mode = InstallMode::BasicUi;
      else if (text == "quiet") config.install_mode = InstallMode::Quiet;
      else if (text == "passive") config.install_mode = InstallMode::Passive;
      else
        return std::unexpected(config_error(fmt::format(
            "unknown variant {}, expected one of `basicUi`, `quiet`, `passive`", base::describe_json_value(mode, "unit value"))));
    }
    if (windows.contains("installerArgs")) {
      auto args = read_text_list(windows["installerArgs"], "`installerArgs`", "an installer argument");
      if (!args) return std::unexpected(std::move(args.error()));
      config.installer_args = std::move(*args);
    }
  }
  // The flags must be read before the endpoints are checked, as the first one decides whether
  // schemes other than https are allowed. All three are read before any error is returned, and the
  // first faulty one in this order is reported.
  auto insecure = read_flag(section, "dangerousInsecureTransportProtocol");
  auto certs = read_flag(section, "dangerousAcceptInvalidCerts");
  auto hostnames = read_flag(section, "dangerousAcceptInvalidHostnames");
  if (!insecure) return std::unexpected(insecure.error());
  if (!certs) return std::unexpected(certs.error());
  if (!hostnames) return std::unexpected(hostnames.error());
  config.dangerous_insecure_transport_protocol = *insecure;
  config.dangerous_accept_invalid_certs = *certs;
  config.dangerous_accept_invalid_hostnames = *hostnames;
  // One bad endpoint refuses the whole configuration, even if the others are usable.
  for (auto& endpoint : config.endpoints) {
    auto url = base::Url::parse(endpoint);
    if (!url)
      return std::unexpected(UpdaterError::wrapping(UpdaterErrorKind::UrlParse, url.error(), debug_quote(url.error())));
    if (url->scheme() != "https" && !config.dangerous_insecure_transport_protocol)
      return std::unexpected(UpdaterError::plain(UpdaterErrorKind::InsecureTransportProtocol));
    endpoint = url->href();  // the serialized form the template variables are matched in
  }
  return config;
}

// Validates in a fixed order: configuration, current version, presence of endpoints, then the
// executable's path. The first failure is the one returned.
std::expected<Updater, UpdaterError> make_updater(UpdaterSource source) {
  auto config = read_updater_config(source.section);
  if (!config) return std::unexpected(config.error());
  auto version = parse_version(source.version);
  if (!version) return std::unexpected(config_error(version.error()));
  Updater u;
  // These two copies have to be taken before config is moved from below.
  u.endpoints = config->endpoints;
  u.installer_args = config->installer_args;
  u.config = *std::move(config);
  u.app_name = std::move(source.app_name);
  u.current_version = *std::move(version);
  u.process_args = std::move(source.process_args);
  u.pre_exit_hook = std::move(source.pre_exit_hook);
  if (u.endpoints.empty()) return std::unexpected(UpdaterError::plain(UpdaterErrorKind::EmptyEndpoints));
  // The lookup may have failed long before; its error is raised only now that the configuration
  // has passed.
  if (!source.executable) return std::unexpected(source.executable.error());
  // A bare file name has no directory from which to take the extract path.
  if (!source.executable->has_parent_path())
    return std::unexpected(UpdaterError::plain(UpdaterErrorKind::FailedToDetermineExtractPath));
  u.extract_path = source.executable->parent_path();
  return u;
}

std::expected<Updater, UpdaterError> get_updater(const fw::AppHandle& app) {
  UpdaterSource source;
  source.section = fw::updater_service(app).config;
  const auto& package = fw::package_info(app);
  source.app_name = package.name;
  source.version = package.version;
  source.process_args = fw::process_args();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    const std::string message = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    // Stored instead of returned, so that make_updater can report configuration faults first.
    source.executable = std::unexpected(UpdaterError::wrapping(
        UpdaterErrorKind::Io, message,
        "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quote(ec.message()) + " }"));
  } else {
    source.executable = exe;
  }
  source.pre_exit_hook = [] { fw::exit_cleanup(); };
  return make_updater(std::move(source));
}

// Fills the template variables in an endpoint. With target unset and the marker as built,
// "{{target}}/{{bundle_type}}" becomes "windows/msi". Names outside the table are left in place.
std::string expand_endpoint(std::string text, const Updater& updater) {
  const std::string version = encode_version(version_text(updater.current_version));
  const std::string target = updater.target.value_or("windows");
  const auto bundle = installation_bundle_type();
  const std::string bundle_text = bundle ? std::string(bundle_type_text(*bundle)) : "unknown";
  // The table holds views, so the strings it refers to must outlive both loops; that is why
  // version, target and bundle_text are named locals.
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"current_version", version}, {"target", target}, {"arch", updater.arch}, {"bundle_type", bundle_text}};
  // The endpoint was stored in serialized form, where braces may appear percent-encoded or plain,
  // so both spellings are replaced.
  for (const auto& [name, value] : vars) base::replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : vars) base::replace_all(text, "{{" + std::string(name) + "}}", value);
  return text;
}

HttpOptions http_options(const UpdaterConfig& config, std::uint64_t max_body) {
  // The values are positional and must follow the member order of HttpOptions. The third is the
  // configuration flag inverted: allowing insecure transport turns the restriction off.
  return HttpOptions{config.dangerous_accept_invalid_certs, config.dangerous_accept_invalid_hostnames,
                     !config.dangerous_insecure_transport_protocol, max_body};
}

UpdaterError http_failure(const HttpError& e) {
  // Gives a refused insecure transfer the same error kind as an endpoint refused in
  // read_updater_config.
  if (e.insecure) return UpdaterError::plain(UpdaterErrorKind::InsecureTransportProtocol);
  return UpdaterError::wrapping(UpdaterErrorKind::HttpClient, e.message(), e.debug());
}

std::expected<base::Json, std::string> parse_manifest_body(std::string_view body) {
  // The size limit is the same one that check_for_update puts on the HTTP body.
  return base::parse_json_strict(body, base::JsonLimits{.max_bytes = transfer_bounds().manifest_bytes});
}

// Leaves the caller's value null, so it can be converted only once.
nlohmann::ordered_json raw_json_for_page(base::Json&& raw) {
  nlohmann::ordered_json out(raw);
  raw = nullptr;  // nothing is kept twice
  return out;
}

// There are three outcomes: an Update, an empty optional when there is nothing to offer, or an
// error. Endpoints are tried in order; some failures move on to the next one and others end the
// check at once.
std::expected<std::optional<Update>, UpdaterError> check_for_update(const Updater& updater) {
  // Without a public key no download could ever be verified: a build that
  // has none is offered no update, and the endpoint is not asked.
  if (updater.config.pubkey.empty()) return std::optional<Update>();
  HeaderList headers = updater.headers;
  // A caller's own Accept header is kept. The default goes into a local copy, so it does not reach
  // the headers handed on with the Update.
  if (!find_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");
  const std::string target = updater.target.value_or("windows");
  HttpOptions options = http_options(updater.config, transfer_bounds().manifest_bytes);
  // A check is bounded as a whole; the installer's download (which may be
  // large) is bounded by its speed instead.
  options.timeout_ms = transfer_bounds().check_request_ms;

  // Holds the latest failure that allowed another try, and is returned only if no endpoint
  // delivers a release.
  std::optional<UpdaterError> remembered;
  std::optional<RemoteRelease> release;
  base::Json raw;
  for (const auto& endpoint : updater.endpoints) {
    const std::string text = expand_endpoint(endpoint, updater);
    auto url = base::Url::parse(text);
    if (!url)
      return std::unexpected(UpdaterError::wrapping(UpdaterErrorKind::UrlParse, url.error(), debug_quote(url.error())));
    // Declared inside the loop so that each endpoint starts with an empty body; the callback
    // appends the chunks as they arrive.
    std::string body;
    auto head = http_get(url->href(), headers, options, [&body](const HttpHead&, std::span<const std::uint8_t> chunk) {
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
    if (!head) {
      // A client that cannot be made, or a body that breaks off, ends the check.
      if (head.error().kind == "Builder" || head.error().kind == "Body") return std::unexpected(http_failure(head.error()));
      remembered = http_failure(head.error());
      continue;
    }
    // Has to come before the range test: 204 is a 2xx status, but it has no body to parse. It also
    // ends the check, so later endpoints are not asked.
    if (head->status == 204) return std::optional<Update>();
    // Other statuses move on without touching the remembered error. If the first endpoint cannot
    // be reached and the second answers 500, the first one's error is returned; if both answer
    // 404, the result is ReleaseNotFound.
    if (head->status < 200 || head->status > 299) continue;
    auto json = parse_manifest_body(body);
    // A body that is not valid JSON ends the check, whereas valid JSON of the wrong shape is
    // remembered and the next endpoint is tried.
    if (!json) {
      const HttpError e{"Decode", base::url_for_log(*url), json.error(), false};
      return std::unexpected(http_failure(e));
    }
    auto read = read_remote_release(*json);
    if (!read) {
      remembered = UpdaterError::with_text(UpdaterErrorKind::Serialization, read.error());
      continue;
    }
    // The document may be moved only now, after read_remote_release has finished reading from it.
    raw = *std::move(json);
    remembered.reset();
    release = std::move(*read);
    break;
  }
  if (!release) {
    if (remembered) return std::unexpected(*remembered);
    return std::unexpected(UpdaterError::plain(UpdaterErrorKind::ReleaseNotFound));
  }

  const bool newer = compare_versions(release->version, updater.current_version) == std::strong_ordering::greater;
  auto platform = select_release_platform(*release, std::nullopt, installation_bundle_type());
  // Comes before the version test, so a release without an entry for this installation is an error
  // even when it is not newer.
  if (!platform) return std::unexpected(platform.error());
  // An equal or older release is not offered, so there is no downgrade.
  if (!newer) return std::optional<Update>();

  Update u;
  // Printed from the parsed version, so a manifest's "v1.2.0" appears as "1.2.0".
  u.version = version_text(release->version);
  u.current_version = version_text(updater.current_version);
  u.date = release->pub_date;
  u.body = release->notes;
  u.download_url = platform->first.href();
  u.signature = std::move(platform->second);
  u.target = target;
  u.raw_json = std::move(raw);
  // Taken from the updater and not from the local list, which may contain the added Accept header.
  u.headers = updater.headers;
  u.config = updater.config;
  u.app_name = updater.app_name;
  u.installer_args = updater.installer_args;
  u.process_args = updater.process_args;
  u.extract_path = updater.extract_path;
  u.pre_exit_hook = updater.pre_exit_hook;
  return std::optional<Update>(std::move(u));
}

}  // namespace tessaryn::updater
