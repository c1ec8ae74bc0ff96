// Versions, dates, release manifests and the choice of platform entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrations/updater/release_manifest.h"

namespace tessaryn::updater {
namespace {

// Feeds version, date and manifest texts to the parsers from tables, and compares either the
// parsed value or the whole error message, so a single changed word in a message fails here. read
// turns JSON text into a release, and select_release_platform then picks a URL and a signature
// from it. The choice depends on the bundle type, which the last test derives from a marker text.
// Successes and errors are mostly folded into one string, so that a wrong outcome shows up in the
// comparison itself.
TEST(Semver, ParsesOrExplainsWhyNot) {
  struct Case {
    std::string text;
    std::string result;  // the text form, or the error
  };
  // A leading zero is refused in numbers, so 01.2.3 and the pre-release 01 fail. 0A passes because
  // its letter makes it a word, and build metadata such as 001 is not held to the rule. The
  // largest unsigned 64-bit value is accepted, and one more is an error instead of wrapping to 0.
  const Case cases[] = {
      {"1.4.0", "1.4.0"},
      {"0.1.62-beta.1+build.7", "0.1.62-beta.1+build.7"},
      {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
      {"1.0.0+001", "1.0.0+001"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"V1.4.0", "unexpected character 'V' while parsing major version number"},
      {"1.x.0", "unexpected character 'x' while parsing minor version number"},
      {"1,2.3", "unexpected character ',' after major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3-a b", "unexpected character ' ' after pre-release identifier"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"18446744073709551616.0.0",
       "value of major version number exceeds 18446744073709551615 (the largest unsigned 64-bit number)"},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    EXPECT_EQ(v ? version_text(*v) : v.error(), c.result) << c.text;
  }
}

// Numeric identifiers compare as numbers, so beta.2 is below beta.11, and numbers rank below
// words, so alpha.1 is below alpha.beta. A pre-release ranks below its release. Semantic
// versioning leaves build metadata out of precedence, but here it breaks ties: none is below +1,
// +2 is below +10, and +10 is below +a. Two versions that differ in their build alone are
// therefore not equal.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // Each ranks strictly above the one before it.
  const char* chain[] = {"0.1.60",        "0.1.61-alpha",    "0.1.61-alpha.1", "0.1.61-alpha.beta",
                         "0.1.61-beta",   "0.1.61-beta.2",   "0.1.61-beta.11", "0.1.61-rc.1",
                         "0.1.61",        "0.1.61+1",        "0.1.61+2",       "0.1.61+10",
                         "0.1.61+a",      "0.1.62-beta.1",   "0.1.62",         "0.2.0",
                         "1.0.0",         "10.0.0"};
  // Starts at 1 because each entry is compared with the one before it. Both directions are
  // checked, so a comparison that answers greater whatever the order of its arguments also fails.
  for (std::size_t i = 1; i < std::size(chain); ++i) {
    auto lower = parse_version(chain[i - 1]), upper = parse_version(chain[i]);
    // Both must have parsed before they are dereferenced below; a failure here ends the test.
    ASSERT_TRUE(lower && upper) << chain[i];
    EXPECT_EQ(compare_versions(*upper, *lower), std::strong_ordering::greater) << chain[i] << " > " << chain[i - 1];
    EXPECT_EQ(compare_versions(*lower, *upper), std::strong_ordering::less) << chain[i - 1] << " < " << chain[i];
  }
  EXPECT_EQ(compare_versions(*parse_version("0.1.61"), *parse_version("0.1.61")), std::strong_ordering::equal);
}

TEST(Rfc3339, AcceptsTheProfileAndNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    // Compared for accepted texts and left at its default in the others. The fields run from year
    // to second, then nanoseconds, then the offset in minutes.
    DateTime want{};
  };
  // The offset is kept beside the local time and not applied: +02:00 gives 120, and -05:30 gives
  // -(5 * 60 + 30) = -330. Fractions are filled up or cut to nine digits, so .5 becomes 500000000
  // and the tenth digit of .1234567891 is dropped. Second 60 is stored as 59 with 999999999
  // nanoseconds, and is judged in UTC: 00:59:60+01:00 on 1 January is 23:59:60 on 31 December and
  // passes, while 22:59:60Z does not.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "", {2024, 5, 1, 10, 0, 0, 0, 0}},
      {"2024-05-01 10:00:00+02:00", "", {2024, 5, 1, 10, 0, 0, 0, 120}},
      {"2024-05-01t10:00:00.1234567891z", "", {2024, 5, 1, 10, 0, 0, 123456789, 0}},
      {"2024-05-01T10:00:00.5-05:30", "", {2024, 5, 1, 10, 0, 0, 500000000, -330}},
      {"2016-12-31T23:59:60Z", "", {2016, 12, 31, 23, 59, 59, 999999999, 0}},
      {"2017-01-01T00:59:60+01:00", "", {2017, 1, 1, 0, 59, 59, 999999999, 60}},
      {"2024-02-29T00:00:00Z", "", {2024, 2, 29, 0, 0, 0, 0, 0}},
      {"2016-12-30T23:59:60Z", "second was not in range"},
      {"2016-12-31T22:59:60Z", "second was not in range"},
      {"2024-05-01T10:00:00", "the 'offset hour' component could not be parsed"},
      {"2024-05-01T10:00:00Q", "the 'offset hour' component could not be parsed"},
      {"2024-05-01T10:00:00+24:00", "the 'offset hour' component could not be parsed"},
      {"2024-05-01T10:00:00+02:0", "the 'offset minute' component could not be parsed"},
      {"2024-05-01T10:00:00+02:60", "offset minute was not in range"},
      {"2024-02-30T10:00:00Z", "day was not in range"},
      {"2023-02-29T10:00:00Z", "day was not in range"},
      {"2024-13-01T10:00:00Z", "month was not in range"},
      {"2024-00-01T10:00:00Z", "the 'month' component could not be parsed"},
      {"2024-05-01T24:00:00Z", "hour was not in range"},
      {"2024-05-01T10:60:00Z", "minute was not in range"},
      {"24-05-01T10:00:00Z", "the 'year' component could not be parsed"},
      {"2024-5-01T10:00:00Z", "the 'month' component could not be parsed"},
      {"2024-05-1T10:00:00Z", "the 'day' component could not be parsed"},
      {"2024-05-01", "the 'separator' component could not be parsed"},
      {"2024-05-01T1:00:00Z", "the 'hour' component could not be parsed"},
      {"2024-05-01T10:00:00.Z", "the 'subsecond' component could not be parsed"},
      {"2024/05/01T10:00:00Z", "a character literal was not valid"},
      {"2024-05-01T10-00:00Z", "a character literal was not valid"},
      {"2024-05-01T10:00:00Z ", "unexpected trailing characters; the end of input was expected"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    if (c.error.empty()) {
      // Stops the test at the first refused text, because the next line dereferences the result.
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      EXPECT_EQ(*t, c.want) << c.text;
    } else {
      // No expected error reads "accepted", so a text that wrongly parses fails with its own text
      // in the output.
      EXPECT_EQ(t ? "accepted" : t.error(), c.error) << c.text;
    }
  }
}

// The text has to be well-formed JSON, since parse throws otherwise. nlohmann::json holds object
// keys in sorted order and keeps the last of equal keys, so the reader meets fields alphabetically
// and not in the order written.
std::expected<RemoteRelease, std::string> read(std::string_view json) {
  return read_remote_release(nlohmann::json::parse(json));
}

TEST(ReleaseManifest, RefusesWithTheReadersMessage) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A valid entry, placed beside a faulty one to show that one bad platform refuses the whole
  // manifest, even when another platform is usable.
  const std::string entry = R"({"url":"https://x.example/s.msi","signature":"c2ln"})";
  // name and version fill the same field, so giving both counts as a duplicate. A null platforms
  // is treated as absent, and url and signature are then required at the top level. With platforms
  // present they are optional, but a url that is given is still parsed, as the empty host case
  // shows. The array form needs exactly six elements, and a platform written as an array needs
  // exactly two; a shorter or a longer one has its own message.
  const Case cases[] = {
      {"{}", "missing field `version`"},
      {R"("1.0.0")", R"(invalid type: string "1.0.0", expected struct InnerRemoteRelease)"},
      {"5", "invalid type: integer `5`, expected struct InnerRemoteRelease"},
      {"1.5", "invalid type: floating point `1.5`, expected struct InnerRemoteRelease"},
      {"true", "invalid type: boolean `true`, expected struct InnerRemoteRelease"},
      {"null", "invalid type: unit value, expected struct InnerRemoteRelease"},
      {R"({"version":null})", "invalid type: unit value, expected a string"},
      {R"({"version":"v"})", "empty string, expected a semver version"},
      {R"({"version":"V1.4.0"})", "unexpected character 'V' while parsing major version number"},
      {R"({"name":"1.4.0","version":"1.4.0"})", "duplicate field `version`"},
      // "notes" is read before "version".
      {R"({"version":7,"notes":8})", "invalid type: integer `8`, expected a string"},
      {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map"},
      {R"({"version":"1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":null})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://x.example/a"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":5,"signature":"s"})",
       "invalid type: integer `5`, expected a string representing an URL"},
      {R"({"version":"1.0.0","platforms":{},"url":"https://"})", R"(empty host: "https://")"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"setup.msi","signature":"s"},"windows-x86_64":)" + entry + "}}",
       R"(relative URL without a base: "setup.msi")"},
      {R"({"version":"1.0.0","platforms":{"a":{"signature":"s"}}})", "missing field `url`"},
      {R"({"version":"1.0.0","platforms":{"a":{"url":"https://x.example/"}}})", "missing field `signature`"},
      {R"({"version":"1.0.0","platforms":{"a":{"url":"https://x.example/","signature":null}}})",
       "invalid type: unit value, expected a string"},
      {R"({"version":"1.0.0","platforms":{"a":"x"}})",
       R"(invalid type: string "x", expected struct ReleaseManifestPlatform)"},
      {R"({"version":"1.0.0","platforms":{"a":["https://x.example/"]}})",
       "invalid length 1, expected struct ReleaseManifestPlatform with 2 elements"},
      {R"({"version":"1.0.0","platforms":{"a":["https://x.example/","s",1]}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"version":"1.0.0","platforms":{},"pub_date":"2024-05-01T10:00:00"})",
       "invalid value for `pub_date`: the 'offset hour' component could not be parsed"},
      {R"({"version":"1.0.0","platforms":{},"pub_date":"2024-02-30T10:00:00Z"})",
       "invalid value for `pub_date`: day was not in range"},
      {R"(["1.0.0",null,null,null,"https://x.example/a"])",
       "invalid length 5, expected struct InnerRemoteRelease with 6 elements"},
      {R"(["1.0.0",null,null,null,"https://x.example/a","s",0])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    EXPECT_EQ(r ? "accepted" : r.error(), c.error) << c.json;
  }
}

TEST(ReleaseManifest, ReadsBothFormsAndIgnoresUnknownKeys) {
  // All the leading lower-case v letters are dropped before the version is parsed, so vvv1.4.0
  // reads as 1.4.0. A capital V is kept and refused, and a lone v leaves an empty string, as the
  // table above expects.
  auto dynamic = read(R"({"version":"vvv1.4.0","notes":"fixes","pub_date":"2024-05-01T10:00:00Z",
                          "url":"https://x.example/a.msi","signature":"c2ln","extra":{"any":[1]}})");
  ASSERT_TRUE(dynamic) << dynamic.error();
  EXPECT_EQ(version_text(dynamic->version), "1.4.0");
  EXPECT_EQ(dynamic->notes, "fixes");
  EXPECT_FALSE(dynamic->is_static);
  // Dynamic data answers every key, and whatever the bundle type.
  for (auto bundle : {std::optional<BundleType>(), std::optional(BundleType::Nsis)}) {
    // Neither the missing bundle type nor Nsis appears in the document, yet both get the same URL
    // and signature.
    auto picked = select_release_platform(*dynamic, std::nullopt, bundle);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->first.href(), "https://x.example/a.msi");
    EXPECT_EQ(picked->second, "c2ln");
  }
  EXPECT_TRUE(select_release_platform(*dynamic, "anything", BundleType::Msi));

  // name alone is enough for the version, and an empty platforms map already makes the release
  // static; finding no usable entry is left to the selection step.
  auto by_name = read(R"({"name":"1.4.0","platforms":{}})");
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_TRUE(by_name->is_static);

  // The elements have fixed places: version at index 0, url at 4 and signature at 5, with null for
  // the optional ones between.
  auto positional = read(R"(["1.4.0",null,null,null,"https://x.example/a","c2ln"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->dynamic->url.href(), "https://x.example/a");

  // A last duplicate key wins, as the parsed JSON value holds it.
  auto duplicate = read(R"({"version":"1.0.0","version":"2.0.0","platforms":{}})");
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(version_text(duplicate->version), "2.0.0");
}

TEST(ReleaseManifest, PicksTheFirstCandidateKeyPresent) {
  // Builds a manifest from a comma-separated list of keys. Each entry gets the signature
  // sig-<key>, so the signature that comes back tells which entry was picked.
  auto doc = [](std::string keys) {
    std::string platforms;
    // The step end + 1 skips the comma; after the last key it moves start past the size, which
    // ends the loop. An empty list never enters it and gives an empty platforms object.
    for (std::size_t start = 0; start < keys.size();) {
      auto end = keys.find(',', start);
      if (end == std::string::npos) end = keys.size();
      const std::string key = keys.substr(start, end - start);
      if (!platforms.empty()) platforms += ",";
      platforms += "\"" + key + R"(":{"url":"https://x.example/)" + key + R"(","signature":"sig-)" + key + "\"}";
      start = end + 1;
    }
    return read(R"({"version":"0.1.61","platforms":{)" + platforms + "}}");
  };
  struct Case {
    std::string keys;
    std::optional<BundleType> bundle;
    std::string picked;  // the key, or the error's debug form
  };
  // With Msi the key ending in -msi is tried first and the bare key second; without a bundle type
  // the bare key is the sole candidate, so an -msi entry is not found. Keys match by exact case,
  // and an entry for another bundle type is no fallback. The error lists the keys in the order
  // they were tried.
  const Case cases[] = {
      {"windows-x86_64,windows-x86_64-msi", BundleType::Msi, "windows-x86_64-msi"},
      {"windows-x86_64", BundleType::Msi, "windows-x86_64"},
      {"windows-x86_64-msi", std::nullopt, R"(TargetsNotFound(["windows-x86_64"]))"},
      {"windows-x86_64-nsis", BundleType::Msi, R"(TargetsNotFound(["windows-x86_64-msi", "windows-x86_64"]))"},
      {"Windows-x86_64", BundleType::Msi, R"(TargetsNotFound(["windows-x86_64-msi", "windows-x86_64"]))"},
      {"", BundleType::Msi, R"(TargetsNotFound(["windows-x86_64-msi", "windows-x86_64"]))"},
  };
  for (const auto& c : cases) {
    auto release = doc(c.keys);
    ASSERT_TRUE(release) << release.error();
    auto picked = select_release_platform(*release, std::nullopt, c.bundle);
    // Cuts the four characters of sig- and leaves the key: sig-windows-x86_64 becomes
    // windows-x86_64.
    EXPECT_EQ(picked ? picked->second.substr(4) : updater_error_debug_text(picked.error()), c.picked) << c.keys;
  }
  // A target named by the caller is the only key tried.
  auto release = doc("windows-x86_64");
  // Gives the single-target error and its message, not the list form used when the candidates are
  // derived from the bundle type.
  auto named = select_release_platform(*release, "darwin-aarch64", BundleType::Msi);
  ASSERT_FALSE(named);
  EXPECT_EQ(updater_error_message(named.error()),
            "the platform `darwin-aarch64` was not found in the response `platforms` object");
}

TEST(BundleType, ComesFromTheWholeMarker) {
  const std::string prefix(kPackageMarkerPrefix);
  EXPECT_EQ(bundle_type_from_marker(prefix + "MSI"), BundleType::Msi);
  EXPECT_EQ(bundle_type_from_marker(prefix + "NSS"), BundleType::Nsis);
  EXPECT_EQ(bundle_type_from_marker(prefix + "APP"), BundleType::AppImage);
  EXPECT_EQ(bundle_type_from_marker(prefix + "EXE"), std::nullopt);
  // Extra characters after a known ending are refused, so MSIX does not pass as MSI.
  EXPECT_EQ(bundle_type_from_marker(prefix + "MSIX"), std::nullopt);
  // append with a std::string and a position copies from that position on. The marker keeps its
  // length and ending, with its first character replaced by X, so a check of the last three
  // letters alone would wrongly accept it.
  EXPECT_EQ(bundle_type_from_marker(std::string("X").append(prefix, 1).append("MSI")), std::nullopt);
  EXPECT_EQ(installation_bundle_type(), BundleType::Msi);
}

}  // namespace
}  // namespace tessaryn::updater
