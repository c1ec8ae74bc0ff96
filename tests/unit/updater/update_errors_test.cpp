// Debug forms and messages of the update errors; the configuration section,
// endpoint templates and the announced download length.
#include <gtest/gtest.h>

#include "integrations/updater/update_check.h"
#include "integrations/updater/updater_task.h"
#include "portable_env.h"

namespace tessaryn::updater {
namespace {

using K = UpdaterErrorKind;

// Checks the texts the updater gives for failures and the inputs it is set up from. Errors made by
// the UpdaterError factories are written as a debug form and as a message. A JSON section goes
// either straight to read_updater_config or, through source, to make_updater, whose result
// expand_endpoint uses to fill in URL templates. The proxy test works on process-wide environment
// variables, so it clears them before it starts and again at the end.
TEST(UpdaterErrors, DebugFormsAndMessages) {
  struct Case {
    UpdaterError error;
    std::string debug, message;
  };
  // For a Base64 error the second value is an offset, or the length for InvalidLength, and the
  // third is the byte: {InvalidByte, 8, 10} reads as symbol 10 at offset 8. A default-made one
  // means InvalidPadding. wrapping takes the message and the inner debug text separately, so the
  // two outputs need not resemble each other.
  const Case cases[] = {
      {UpdaterError::plain(K::EmptyEndpoints), "EmptyEndpoints", "Updater does not have any endpoints set."},
      {UpdaterError::plain(K::ReleaseNotFound), "ReleaseNotFound", "Could not fetch a valid release JSON from the remote"},
      {UpdaterError::plain(K::FailedToDetermineExtractPath), "FailedToDetermineExtractPath",
       "Failed to determine updater package extract path."},
      {UpdaterError::plain(K::BinaryNotFoundInArchive), "BinaryNotFoundInArchive",
       "binary for the current target not found in the archive"},
      {UpdaterError::plain(K::InvalidUpdaterFormat), "InvalidUpdaterFormat", "invalid updater binary format"},
      {UpdaterError::plain(K::InsecureTransportProtocol), "InsecureTransportProtocol",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {UpdaterError::with_text(K::Serialization, "missing field `version`"),
       R"(Serialization(Error("missing field `version`", line: 0, column: 0)))", "missing field `version`"},
      {UpdaterError::with_text(K::TargetNotFound, "linux-x86_64"), R"(TargetNotFound("linux-x86_64"))",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {UpdaterError::targets_not_found({"windows-x86_64-msi", "windows-x86_64"}),
       R"(TargetsNotFound(["windows-x86_64-msi", "windows-x86_64"]))",
       R"(None of the fallback platforms `["windows-x86_64-msi", "windows-x86_64"]` were found in the response `platforms` object)"},
      {UpdaterError::with_text(K::Network, "Download request failed with status: 404 Not Found"),
       R"(Network("Download request failed with status: 404 Not Found"))",
       "`Download request failed with status: 404 Not Found`"},
      {UpdaterError::from_minisign(MinisignError::InvalidSignature), "Minisign(InvalidSignature)",
       "The signature verification failed"},
      {UpdaterError::from_minisign(MinisignError::UnexpectedKeyId), "Minisign(UnexpectedKeyId)",
       "The signature was created with a different key than the one provided"},
      {UpdaterError::from_minisign(MinisignError::InvalidEncoding), "Minisign(InvalidEncoding)",
       "Invalid encoding in minisign data"},
      {UpdaterError::from_minisign(MinisignError::UnsupportedAlgorithm), "Minisign(UnsupportedAlgorithm)",
       "This signature algorithm is not supported by this implementation"},
      {UpdaterError::from_base64({Base64Error::Kind::InvalidByte, 8, 10}), "Base64(InvalidByte(8, 10))",
       "Invalid symbol 10, offset 8."},
      {UpdaterError::from_base64({Base64Error::Kind::InvalidLength, 1, 0}), "Base64(InvalidLength(1))",
       "Invalid input length: 1"},
      {UpdaterError::from_base64({Base64Error::Kind::InvalidLastSymbol, 3, 82}), "Base64(InvalidLastSymbol(3, 82))",
       "Invalid last symbol 82, offset 3."},
      {UpdaterError::from_base64({}), "Base64(InvalidPadding)", "Invalid padding"},
      {UpdaterError::wrapping(K::HttpClient, "m", "HttpError { .. }"), "HttpClient(HttpError { .. })", "m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater_error_debug_text(c.error), c.debug);
    EXPECT_EQ(updater_error_message(c.error), c.message) << c.debug;
  }
  const auto utf8 = UpdaterError::with_text(K::SignatureUtf8, "//4=");
  EXPECT_EQ(updater_error_debug_text(utf8), R"(SignatureUtf8("//4="))");
  // Just the carried text is required here; the wording around it is left open.
  EXPECT_NE(updater_error_message(utf8).find("//4="), std::string::npos);
  // Carried texts are escaped.
  EXPECT_EQ(updater_error_debug_text(UpdaterError::with_text(K::Network, "a\"b\\c\n")), R"(Network("a\"b\\c\n"))");
}

// ordered_json keeps keys in the order written, unlike the sorted nlohmann::json. Malformed text
// throws instead of giving an error value.
nlohmann::ordered_json section(std::string_view json) { return nlohmann::ordered_json::parse(json); }

TEST(UpdaterConfig, ReadsTheSectionAndRefusesWhatItMustNot) {
  auto built_in = read_updater_config(section(
      R"({"endpoints":["https://tessaryn.app/tessaryn-updater/latest-windows.json"],"pubkey":"K","windows":{"installMode":"passive"}})"));
  ASSERT_TRUE(built_in);
  EXPECT_EQ(built_in->install_mode, InstallMode::Passive);
  EXPECT_EQ(built_in->pubkey, "K");
  EXPECT_FALSE(built_in->dangerous_accept_invalid_certs);

  struct Case {
    std::string json;
    std::string want;  // "ok" or the error's debug form prefix
  };
  // Mode names match by exact case, so Passive is refused where passive is accepted. A plain http
  // endpoint is refused unless the section sets dangerousInsecureTransportProtocol to true.
  const Case cases[] = {
      {R"({"endpoints":["https://a.example/"]})", "ok"},  // no windows section: passive
      {R"({"endpoints":["https://a.example/"],"windows":{"installMode":"quiet"}})", "ok"},
      {R"({"endpoints":["https://a.example/"],"windows":{"installMode":"Passive"}})", "Serialization"},
      {R"({"endpoints":["http://a.example/"]})", "InsecureTransportProtocol"},
      {R"({"endpoints":["http://127.0.0.1:9/"],"dangerousInsecureTransportProtocol":true})", "ok"},
      {R"({"endpoints":["not a url"]})", "UrlParse"},
  };
  for (const auto& c : cases) {
    auto r = read_updater_config(section(c.json));
    const std::string got = r ? "ok" : updater_error_debug_text(r.error());
    // Only as many characters as want has are compared, because Serialization and UrlParse carry
    // details that the table does not fix.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.json;
  }
  auto defaulted = read_updater_config(section(R"({"endpoints":["https://a.example/"]})"));
  EXPECT_EQ(defaulted->install_mode, InstallMode::Passive);
}

// Gives a complete, valid source around the given section; a test then changes the one field it is
// about.
UpdaterSource source(std::string_view json) {
  UpdaterSource s;
  s.section = section(json);
  s.app_name = "Tessaryn";
  s.version = "0.1.61";
  s.process_args = {"/opt/tessaryn/tessaryn"};
  s.executable = std::filesystem::path("/opt/tessaryn/tessaryn");
  return s;
}

TEST(GetUpdater, EndpointsFirstThenTheExecutablesFolder) {
  auto none = make_updater(source(R"({"endpoints":[]})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(updater_error_debug_text(none.error()), "EmptyEndpoints");

  auto no_parent = source(R"({"endpoints":["https://a.example/"]})");
  // A bare file name has an empty parent path, so there is no folder to take as the extract path.
  no_parent.executable = std::filesystem::path("tessaryn");
  auto refused = make_updater(std::move(no_parent));
  ASSERT_FALSE(refused);
  EXPECT_EQ(updater_error_debug_text(refused.error()), "FailedToDetermineExtractPath");

  auto ok = make_updater(source(R"({"endpoints":["https://a.example/"]})"));
  ASSERT_TRUE(ok);
  // The extract path is the folder of the executable: /opt/tessaryn/tessaryn gives /opt/tessaryn.
  EXPECT_EQ(ok->extract_path, "/opt/tessaryn");
  EXPECT_EQ(version_text(ok->current_version), "0.1.61");
}

TEST(GetUpdater, EndpointTemplatesAreFilledInPathAndQuery) {
  auto u = make_updater(source(
      R"({"endpoints":["https://a.example/{{target}}/{{arch}}/{{current_version}}?v={{current_version}}&b={{bundle_type}}"]})"));
  ASSERT_TRUE(u);
  // The same placeholder is filled in both places it occurs, the path and the query.
  EXPECT_EQ(expand_endpoint(u->endpoints[0], *u), "https://a.example/windows/x86_64/0.1.61?v=0.1.61&b=msi");
  // expand_endpoint reads the updater's fields when it is called, so changing them here shows
  // without making a new updater. The plus sign becomes %2B in the path and in the query, where a
  // bare + is commonly read as a space; dots and hyphens stay as they are.
  u->current_version = *parse_version("1.0.0-rc.1+b7");
  u->target = "linux";
  EXPECT_EQ(expand_endpoint(u->endpoints[0], *u),
            "https://a.example/linux/x86_64/1.0.0-rc.1%2Bb7?v=1.0.0-rc.1%2Bb7&b=msi");
}

TEST(HttpSettings, ProxiesFromTheEnvironmentAndUrlsForLogs) {
  // Settings of the machine running the test would otherwise take part in the lookup and change
  // the result.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
    testing::unset_env(name);
  testing::set_env("https_proxy", "http://lower.example:1");
  // Set after the lower-case name on purpose. On linux these are two variables and the upper-case
  // one wins; on Windows names ignore case, so this call replaces the first value. The same
  // expectation then holds on both.
  testing::set_env("HTTPS_PROXY", "http://upper.example:1");
  testing::set_env("all_proxy", "http://all.example:1");
  testing::set_env("no_proxy", "localhost");
  auto https = proxies_from_environment("https");
  EXPECT_EQ(https.proxy, "http://upper.example:1");
  EXPECT_EQ(https.no_proxy, "localhost");
  // No variable for http itself is set, so the lookup falls back to all_proxy; the https values do
  // not leak into it.
  EXPECT_EQ(proxies_from_environment("http").proxy, "http://all.example:1");
  // A CGI process has REQUEST_METHOD set, and there HTTP_PROXY can be filled from a request
  // header. The lookup then returns neither a proxy nor an exclusion list, not even for https.
  testing::set_env("REQUEST_METHOD", "GET");
  auto cgi = proxies_from_environment("https");
  EXPECT_EQ(cgi.proxy, std::nullopt);
  EXPECT_EQ(cgi.no_proxy, std::nullopt);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy", "REQUEST_METHOD"}) testing::unset_env(name);
}

TEST(ContentLength, ReadsOnlyAPlainUnsignedNumber) {
  // One leading plus sign is allowed, but no minus sign, space, tab or exponent, and nothing is
  // trimmed. The largest 64-bit value is read, while one more gives no value instead of wrapping
  // to 0. A lone plus sign has no digits and gives no value either.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"900", 900},
      {"+900", 900},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++9", std::nullopt},
      {"9 00", std::nullopt},
      {" 900", std::nullopt},
      {"900\t", std::nullopt},
      {"9e2", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_content_length(text), want) << text;
}

}  // namespace
}  // namespace tessaryn::updater
