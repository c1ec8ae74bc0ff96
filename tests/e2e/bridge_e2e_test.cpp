// The page bridge under attack on the real program. The probe server plays
// the site (http://127.0.0.1:PORT, which the access tables grant) and, as the
// program's HTTP proxy, a host the navigation rules let the main window show
// but the access tables refuse (www.roblox.com). Its pages try what an
// attacker's page would and report what they got; each case checks that none
// of it worked and that the program still answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/program_test.h"

namespace tessaryn::e2e {
namespace {

using nlohmann::json;

const std::string kSetActivityRefused = "invalid args `payload` for command `set_discord_activity`: parse error: ";

struct Attack {
  const char* name;
  const char* scenario;
  // Done when it holds for the reports so far.
  std::function<bool(const std::vector<json>&)> done;
  std::function<void(const std::vector<json>&)> check;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

std::vector<json> all_reports(const DemoSite& site) {
  std::vector<json> out;
  for (const auto& e : site.entries()) {
    if (e.contains("report")) out.push_back(e["report"]);
  }
  return out;
}

// The error a refused call reported; empty when it reported none.
std::string error_of(const json& call) {
  return call.contains("error") ? call.at("error").get<std::string>() : std::string();
}

std::vector<json> only(const std::vector<json>& reports, const std::string& kind) {
  std::vector<json> out;
  for (const auto& r : reports) {
    if (r.value("kind", "") == kind) out.push_back(r);
  }
  return out;
}

const Attack kAttacks[] = {
    {"CallsOfTheOldPageDuringAHeldShellNavigationAreRefused", "held",
     [](const std::vector<json>& r) { return !only(r, "arrived").empty(); },
     [](const std::vector<json>& r) {
       // The refused page asks for the site's root; the shell sends the window
       // to the sign-in page, whose response the probe holds for 3 s while the
       // old page keeps calling.
       int held = 0;
       for (const auto& call : only(r, "held-call")) {
         EXPECT_FALSE(call["ok"].get<bool>()) << call;
         EXPECT_EQ(error_of(call), "Command get_desktop_site_channel not allowed by ACL") << call;
         if (call["phase"] == "held") ++held;
       }
       EXPECT_GE(held, 10) << "the page should have kept calling while the shell's navigation was held";
     }},
    {"NoFrameOfAnyKindSeesTheHandlerOrTheBridge", "frames",
     [](const std::vector<json>& r) { return only(r, "frame").size() >= 6; },
     [](const std::vector<json>& r) {
       std::vector<std::string> kinds;
       for (const auto& frame : only(r, "frame")) {
         kinds.push_back(frame["frame"]);
         EXPECT_EQ(frame["handler"], "undefined") << frame;
         EXPECT_EQ(frame["bridge"], "undefined") << frame;
         EXPECT_FALSE(frame.contains("post")) << frame;
       }
       std::sort(kinds.begin(), kinds.end());
       EXPECT_EQ(kinds, (std::vector<std::string>{"cross-origin", "granted-cross-origin", "same-origin", "sandboxed",
                                                  "sandboxed-srcdoc", "srcdoc"}));
     }},
    {"APagesHooksLearnNothingAndItHasNoHandlerToPostTo", "tricks",
     [](const std::vector<json>& r) { return !only(r, "tricks").empty(); },
     [](const std::vector<json>& r) {
       const json t = only(r, "tricks").front();
       EXPECT_EQ(t["call"], true) << "the page's own call still works: " << t;
       // Its hooks see the arguments of the page's own calls (the window's
       // start-up script calls too), never a message with the secret.
       bool saw_its_arguments = false;
       for (const auto& seen : t["seen"]) {
         saw_its_arguments = saw_its_arguments || seen == "toJSON:a";
         EXPECT_EQ(seen.get<std::string>().find("secret"), std::string::npos) << t;
       }
       EXPECT_TRUE(saw_its_arguments) << t;
       EXPECT_EQ(t["leaked"], false) << t;
       // So no raw post, with a guessed or a leaked secret, can be made at all.
       EXPECT_EQ(t["handler"], "undefined") << t;
       EXPECT_FALSE(t.contains("guessed_post") || t.contains("leaked_post")) << t;
     }},
    {"DeepAndHugeArgumentsAreRefusedAndTheProgramKeepsAnswering", "limits",
     [](const std::vector<json>& r) { return only(r, "limits").size() >= 4; },
     [](const std::vector<json>& r) {
       std::map<std::string, json> by_case;
       for (const auto& l : only(r, "limits")) by_case[l["case"]] = l;
       EXPECT_EQ(error_of(by_case["deep"]), kSetActivityRefused + "arrays and objects nest deeper than 128 levels");
       EXPECT_EQ(error_of(by_case["nested"]),
                 kSetActivityRefused + "arrays and objects nest deeper than 128 levels");
       EXPECT_TRUE(error_of(by_case["big"]).starts_with(kSetActivityRefused + "text of ")) << by_case["big"];
       EXPECT_TRUE(error_of(by_case["big"]).ends_with(" bytes is longer than 16777216")) << by_case["big"];
       EXPECT_EQ(by_case["after"]["ok"], true) << by_case["after"];
     }},
};

class BridgeAttack : public ProgramTest<::testing::TestWithParam<Attack>> {};

TEST_P(BridgeAttack, Fails) {
  const Attack& attack = GetParam();
  std::string error;
  auto site = DemoSite::start(home_, attack.scenario, &error, TESSARYN_E2E_PROBE_SERVER);
  ASSERT_TRUE(site) << error;
  site_ = std::move(*site);
  auto shell = start_shell(home_, *site_, {}, "shell.out", &error, {}, {{"http_proxy", site_->origin()}});
  ASSERT_TRUE(shell) << error;
  shells_.push_back(std::move(*shell));
  const bool done = wait_until([&] { return attack.done(all_reports(*site_)); }, 60s);
  ASSERT_TRUE(done) << "the probe's pages never finished; program output:\n"
                    << read_file(home_.root() / "shell.out") << "\nprobe log:\n"
                    << site_->dump();
  attack.check(all_reports(*site_));
  EXPECT_TRUE(shells_.front().running()) << read_file(home_.root() / "shell.out");
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeAttack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tessaryn::e2e
