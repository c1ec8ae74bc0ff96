// The program's access decision: (command key, window label, page origin) ->
// allowed or refused, from the built-in tables. Hosts come from the build's
// settings, never from their default values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/access/grant_table.h"
#include "manifest/access_tables.h"

namespace tessaryn::manifest {
namespace {

// One authority is built from the stored tables and shared by the tests, which ask it about
// combinations of key, label and origin. Web origins come from page(), which parses a URL, while
// kLocal stands for the program's own pages. The positive test takes its keys from the table
// itself and crosses them with fixed lists of labels and pages. The refusal tests mostly change
// one of the three inputs and keep the others granted, so that a refusal can be put down to that
// input.
const fw::GrantTableAuthority& authority() {
  static const auto a = build_access_authority();
  // The tests need table(), which they reach through the concrete class. Casting to a reference
  // throws std::bad_cast if the builder returns another type, so no null check is needed.
  return dynamic_cast<const fw::GrantTableAuthority&>(*a);
}

// A URL that fails to parse marks the test as failed but still yields an origin, one with neither
// flag nor URL. Without the EXPECT a typing error in a refusal test would go unnoticed, since such
// an origin is refused anyway. ASSERT cannot be used here because the function returns a value.
fw::PageOrigin page(const std::string& url) {
  auto parsed = base::Url::parse(url);
  EXPECT_TRUE(parsed) << url;
  return fw::PageOrigin{false, parsed ? std::optional(*parsed) : std::nullopt};
}
const fw::PageOrigin kLocal{true, std::nullopt};

// One page in each of the seven contexts.
std::vector<std::pair<std::string, fw::PageOrigin>> granted_origins() {
  const AccessHosts& h = access_hosts();
  // The pages vary in port, path, query and fragment as well as host, and a.b. puts two labels
  // before the second domain to show that a subdomain grant spans more than one level.
  return {{"local", kLocal},
          {"dev host", page("http://" + h.dev_host + ":3000/select-department?return=/mdt")},
          {"loopback", page("http://127.0.0.1:5173/mdt#x")},
          {"production", page("https://" + h.production_host + "/mdt")},
          {"production subdomain", page("https://canary." + h.production_host + "/mdt?a=b")},
          {"second domain", page("https://" + h.second_domain + "/")},
          {"second subdomain", page("https://a.b." + h.second_domain + "/x")}};
}

std::vector<std::string> granted_labels() {
  return {"bodycam-hud",   "dispatch-hud",  "gps-hud",       "location-hud",       "main",      "mdt-device-overlay",
          "mini-mdt-overlay", "phone-overlay", "radio-overlay", "radio-presence-hud", "signal-hud"};
}

TEST(AccessDecision, EveryGrantedKeyFromEveryGrantedLabelInEveryContext) {
  const auto origins = granted_origins();
  // The keys come from the allowed map, so this loop cannot notice a key that is missing from it.
  // It also relies on the denied map having no match, as a matching deny would refuse a key listed
  // here.
  for (const auto& [key, grants] : authority().table().allowed) {
    for (const std::string& label : granted_labels()) {
      for (const auto& [name, origin] : origins) {
        EXPECT_TRUE(authority().allows(key, label, origin)) << key << " from " << label << " at " << name;
      }
    }
  }
}

// The first inner loop pairs granted keys with an ungranted window, so the label causes the
// refusal. The second pairs granted windows with ungranted commands, so the key does.
TEST(AccessDecision, LensWindowAndLensCommandsRefusedEverywhere) {
  const auto origins = granted_origins();
  for (const auto& [name, origin] : origins) {
    for (const auto& [key, grants] : authority().table().allowed) {
      EXPECT_FALSE(authority().allows(key, "veskar-lens-overlay", origin)) << key << " at " << name;
    }
    for (const std::string& label : granted_labels()) {
      EXPECT_FALSE(authority().allows("toggle_veskar_lens_overlay", label, origin)) << label << " at " << name;
      EXPECT_FALSE(authority().allows("close_veskar_lens_overlay", label, origin)) << label << " at " << name;
    }
  }
}

TEST(AccessDecision, KeysAndLabelsCompareExactly) {
  const fw::PageOrigin prod = page("https://" + access_hosts().production_host + "/");
  // These two show that the exact spellings pass from this label and page. Without them the
  // refusals below could come from a wrong origin and prove nothing about spelling.
  ASSERT_TRUE(authority().allows("open_system_url", "main", prod));
  ASSERT_TRUE(authority().allows("plugin:window|is_visible", "main", prod));
  for (const char* key : {"Open_system_url", "OPEN_SYSTEM_URL", " open_system_url", "open_system_url ",
                          "open_system_url\n", "open-system-url", "plugin:Window|is_visible",
                          "plugin:window|IS_VISIBLE", "plugin:window|is_visible ", "plugin:window |is_visible",
                          "plugin:window|set_size", "plugin:window|hide", "plugin:global-shortcut|register",
                          "plugin:shell|execute", "plugin:deep-link|register", "no_such_command", "", "plugin:",
                          "window|is_visible", "is_visible"}) {
    EXPECT_FALSE(authority().allows(key, "main", prod)) << '"' << key << '"';
  }
  // The explicit length of 16 keeps the NUL after the 15 letters of the name. Built from the bare
  // literal, the view would stop at the NUL and equal the allowed key.
  EXPECT_FALSE(authority().allows(std::string_view("open_system_url\0", 16), "main", prod));
  // A label is compared as plain text, so "*" sent as a label is no wildcard. Both a remote and
  // the local context are tried because each is covered by its own grants.
  for (const char* label : {"Main", "MAIN", "main ", " main", "main-", "gps-HUD", "", "*", "veskar-lens-overlay"}) {
    EXPECT_FALSE(authority().allows("open_system_url", label, prod)) << '"' << label << '"';
    EXPECT_FALSE(authority().allows("open_system_url", label, kLocal)) << '"' << label << '"';
  }
}

TEST(AccessDecision, PagesOutsideTheGrantedOriginsAreRefused) {
  const AccessHosts& h = access_hosts();
  const std::string& prod = h.production_host;
  // Every entry must parse, since page() fails the test otherwise, and so each refusal comes from
  // matching and not from a missing URL.
  const std::vector<std::string> urls = {
      "http://" + prod + "/",  // plain http on the production host
      "https://" + prod + ":8443/",
      "https://" + prod + "./",  // trailing dot
      "https://evil" + prod + "/",
      "https://evil-" + prod + "/",
      "https://" + prod + ".evil/",
      "https://" + prod + ".evil.test/",
      "https://" + h.second_domain + ".evil/",
      "https://evil" + h.second_domain + "/",
      "http://a." + prod + "/",
      "wss://" + prod + "/",
      "https://" + h.dev_host + "/",  // development hosts are http only
      "https://127.0.0.1/",
      "http://" + h.dev_host + ".evil/",
      "http://127.0.0.2:3000/",
      "http://[::1]:3000/",
      "about:blank",
      "about:srcdoc",
      "data:text/html,<script></script>",
      "blob:https://" + prod + "/5f1c",
      "file:///index.html",
      "javascript:alert(1)",
  };
  for (const std::string& url : urls) {
    EXPECT_FALSE(authority().allows("open_system_url", "main", page(url))) << url;
    // This key holds two grants per context, so a page that wrongly matched a pattern would show
    // up here as well as on the application command.
    EXPECT_FALSE(authority().allows("plugin:event|listen", "main", page(url))) << url;
  }
  // No parsable origin, and a local page that is not the main frame's (the
  // framework sends neither flag nor URL for those).
  EXPECT_FALSE(authority().allows("open_system_url", "main", fw::PageOrigin{false, std::nullopt}));
}

TEST(AccessDecision, DoubledKeyPassesWithOneGrantOfEachCopy) {
  const fw::PageOrigin prod = page("https://" + access_hosts().production_host + "/mdt");
  for (const char* key : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:window|is_focused"}) {
    EXPECT_TRUE(authority().allows(key, "main", prod)) << key;
    // The key has a grant per context in each copy, 14 in all. A page on the production host
    // itself fits one context, which leaves one match per copy, so 2.
    EXPECT_EQ(fw::matching_grants(authority().table().allowed, key, "main", prod).size(), 2u) << key;
    EXPECT_FALSE(authority().allows(key, "veskar-lens-overlay", prod)) << key;
  }
  EXPECT_EQ(fw::matching_grants(authority().table().allowed, "plugin:event|unlisten", "main", prod).size(), 1u);
}

}  // namespace
}  // namespace tessaryn::manifest
