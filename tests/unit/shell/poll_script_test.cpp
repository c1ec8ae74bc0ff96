// The hotkey poll script, run in node against a fake page storage.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/background_threads.h"

namespace tessaryn::shell {
namespace {

constexpr std::string_view kOrigin = "https://site.example:8443";

// Evaluates the poll script in a page at `page_origin` that was given the
// poll's page function, once for each of `storages` in turn (each a JSON
// object of texts, or "throws" for a storage that throws), and returns the
// JSON texts of the script's values, as the host receives them, one a line.
std::string run_polls(const std::vector<nlohmann::json>& storages, std::string_view page_origin = kOrigin) {
  const auto path = std::filesystem::temp_directory_path() / ("poll-" + std::to_string(::getpid()) + ".js");
  {
    std::ofstream js(path);
    js << "globalThis.window = globalThis;\n"
       << "globalThis.location = { origin: " << nlohmann::json(page_origin).dump() << " };\n"
       << "let store = {};\n"
       << "globalThis.localStorage = { getItem(key) {\n"
       << "  if (store === 'throws') throw new Error('storage denied');\n"
       << "  return Object.prototype.hasOwnProperty.call(store, key) ? store[key] : null; } };\n"
       << "(0, eval)(" << nlohmann::json(hotkey_poll_page_function()).dump() << ");\n"
       << "for (const each of " << nlohmann::json(storages).dump() << ") {\n"
       << "  store = each;\n"
       << "  const value = (0, eval)(" << nlohmann::json(hotkey_poll_script(kOrigin)).dump() << ");\n"
       << "  process.stdout.write(JSON.stringify(value) + '\\n');\n"
       << "}\n";
  }
  std::string out;
  const std::string command = std::string(TESSARYN_NODE) + " " + path.string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  EXPECT_TRUE(pipe);
  std::array<char, 512> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  std::filesystem::remove(path);
  return out;
}

std::string run_poll(const nlohmann::json& storage, std::string_view page_origin = kOrigin) {
  std::string out = run_polls({storage}, page_origin);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The settings object inside the string the script answers.
std::string settings_of(const std::string& answer) {
  const auto outer = nlohmann::json::parse(answer);
  EXPECT_TRUE(outer.is_string()) << answer;
  return outer.is_string() ? outer.get<std::string>() : answer;
}

TEST(PollScript, AnswersFromThePageStorage) {
  const std::string defaults =
      R"({"ptt":"`","mdtKey":"f5","radioKey":"f6","phoneKey":"f7","mdtScale":1,"radioScale":1,"phoneScale":1})";
  struct Case {
    const char* name;
    nlohmann::json storage;
    std::string settings;
  };
  const Case cases[] = {
      {"empty storage", nlohmann::json::object(), defaults},
      {"storage that throws", "throws", defaults},
      {"empty ptt key", {{"radio_ptt_key", ""}}, defaults},
      {"prefs that are null", {{"mdt_overlay_prefs_v1", "null"}}, defaults},
      {"prefs that are not JSON, ptt still read",
       {{"radio_ptt_key", "Mouse4"}, {"mdt_overlay_prefs_v1", "{oops"}},
       R"({"ptt":"Mouse4","mdtKey":"f5","radioKey":"f6","phoneKey":"f7","mdtScale":1,"radioScale":1,"phoneScale":1})"},
      {"falsy keys, text and null scales",
       {{"mdt_overlay_prefs_v1",
         R"({"mdtToggleKey":0,"radioToggleKey":"","phoneToggleKey":"KeyP",)"
         R"("mdtOverlayScale":"1.25","radioOverlayScale":null,"phoneOverlayScale":"abc"})"}},
       R"({"ptt":"`","mdtKey":"f5","radioKey":"f6","phoneKey":"KeyP","mdtScale":1.25,"radioScale":1,"phoneScale":null})"},
      {"converted values",
       {{"mdt_overlay_prefs_v1",
         R"({"mdtToggleKey":5,"radioToggleKey":true,"mdtOverlayScale":1e400,"radioOverlayScale":true,"phoneOverlayScale":""})"}},
       R"({"ptt":"`","mdtKey":"5","radioKey":"true","phoneKey":"f7","mdtScale":null,"radioScale":1,"phoneScale":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_of(run_poll(c.storage)), c.settings) << c.name;
}

// The page answers again from what it stored last time while the stored
// texts are the same, and reads them anew when they change.
TEST(PollScript, EachPollAnswersThePageStorageAsItIsThen) {
  const nlohmann::json first = {{"radio_ptt_key", "KeyQ"}};
  const nlohmann::json second = {{"radio_ptt_key", "KeyQ"}, {"mdt_overlay_prefs_v1", R"({"mdtOverlayScale":0.6})"}};
  const std::string q =
      R"({"ptt":"KeyQ","mdtKey":"f5","radioKey":"f6","phoneKey":"f7","mdtScale":1,"radioScale":1,"phoneScale":1})";
  const std::string q_scaled =
      R"({"ptt":"KeyQ","mdtKey":"f5","radioKey":"f6","phoneKey":"f7","mdtScale":0.6,"radioScale":1,"phoneScale":1})";
  const std::string defaults =
      R"({"ptt":"`","mdtKey":"f5","radioKey":"f6","phoneKey":"f7","mdtScale":1,"radioScale":1,"phoneScale":1})";
  std::istringstream answers(run_polls({first, first, second, "throws", "throws", first}));
  std::vector<std::string> got;
  for (std::string line; std::getline(answers, line);) got.push_back(settings_of(line));
  EXPECT_EQ(got, (std::vector<std::string>{q, q, q_scaled, defaults, defaults, q}));
}

TEST(PollScript, AnswersNullOnAPageOfAnotherOrigin) {
  const nlohmann::json storage = {{"radio_ptt_key", "KeyQ"}, {"mdt_overlay_prefs_v1", R"({"mdtOverlayScale":0.6})"}};
  EXPECT_EQ(run_poll(storage, "https://discord.example"), "null");
  EXPECT_EQ(run_poll(storage, "https://site.example"), "null");
}

}  // namespace
}  // namespace tessaryn::shell
