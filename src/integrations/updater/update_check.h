// The configured update service (`Updater`) and the update check: ask the
// endpoints for a release manifest and offer an `Update` when the release is
// newer than the running version.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "framework/app.h"
#include "integrations/updater/http_client.h"
#include "integrations/updater/release_manifest.h"
#include "integrations/updater/rfc3339.h"
#include "integrations/updater/semver.h"
#include "integrations/updater/updater_error.h"

namespace tessaryn::updater {

enum class InstallMode { BasicUi, Quiet, Passive };

// The "updater" configuration section.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// Reads the section; an unknown install mode or member of the wrong type is
// refused (Serialization), and so is an endpoint that is not https unless
// insecure transport is switched on (InsecureTransportProtocol).
std::expected<UpdaterConfig, UpdaterError> read_updater_config(const nlohmann::ordered_json& section);

struct Updater {
  std::vector<std::string> endpoints;
  UpdaterConfig config;
  Version current_version;
  std::string app_name;
  std::string arch = "x86_64";
  std::optional<std::string> target;
  HeaderList headers;
  std::vector<std::string> installer_args;
  std::vector<std::string> process_args;
  std::filesystem::path extract_path;
  std::function<void()> pre_exit_hook;
};

struct Update {
  std::string version;
  std::string current_version;
  std::optional<DateTime> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;
  std::string target;
  base::Json raw_json;
  HeaderList headers;
  UpdaterConfig config;
  std::string app_name;
  std::vector<std::string> installer_args;
  std::vector<std::string> process_args;
  std::filesystem::path extract_path;
  std::function<void()> pre_exit_hook;
};

// Everything an Updater is made of, gathered from the running application
// by get_updater.
struct UpdaterSource {
  nlohmann::ordered_json section;
  std::string app_name;
  std::string version;
  std::vector<std::string> process_args;
  std::expected<std::filesystem::path, UpdaterError> executable;
  std::function<void()> pre_exit_hook;
};
std::expected<Updater, UpdaterError> make_updater(UpdaterSource source);

// The Updater of the running application (its "updater" section, package
// information, process arguments and executable).
std::expected<Updater, UpdaterError> get_updater(const fw::AppHandle& app);

// No value: no newer release, or no public key configured (nothing is asked
// then, since no download could be verified).
std::expected<std::optional<Update>, UpdaterError> check_for_update(const Updater& updater);

// The HTTP settings of the update's requests: the certificate switches, https
// only unless insecure transport is switched on, and the body bound.
HttpOptions http_options(const UpdaterConfig& config, std::uint64_t max_body);
// The update error of a failed request: InsecureTransportProtocol for an http
// URL or redirect while only https is allowed, else HttpClient.
UpdaterError http_failure(const HttpError& e);
// A release manifest's body as one JSON value, within the bounds for outside
// JSON (nesting depth, and the manifest's byte bound).
std::expected<base::Json, std::string> parse_manifest_body(std::string_view body);

// The manifest value as the page's check answer carries it ("rawJson"). The
// value came from parse_manifest_body, so its depth is bounded.
nlohmann::ordered_json raw_json_for_page(base::Json&& raw);

// An endpoint's URL text with its template variables replaced.
std::string expand_endpoint(std::string text, const Updater& updater);

}  // namespace tessaryn::updater
