// The page bridge's two halves: the script a page runs (in node, against a
// fake channel) and the native decoding and encoding of its messages.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/bridge_protocol.h"

namespace tessaryn::linux_backend {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "0123456789abcdef";
// Carries a quote, a backslash, a line separator and a non-ASCII letter.
const std::string kWebMessage = "tessaryn-ptt-down \"x\" \\ \u2028 \u00e9";

json run_in_node() {
  json input;
  input["script"] = bridge_script(kSecret);
  input["web_message"] = web_message_script(kWebMessage);
  input["replies"] = {{"value", encode_bridge_reply(true, R"({"x":[1,2]})")},
                      {"error", encode_bridge_reply(false, R"("Command refused_thing not allowed by ACL")")},
                      {"garbage", "not json"}};
  auto path = std::filesystem::temp_directory_path() / ("tessaryn-bridge-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << input.dump();
  std::string command = std::string(TESSARYN_NODE) + " " + TESSARYN_BRIDGE_HARNESS + " " + path.string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  auto result = json::parse(output, nullptr, false);
  EXPECT_TRUE(result.is_object() && !result.contains("crashed")) << output;
  return result.is_object() ? result : json::object();
}

TEST(BridgeScript, CallsSettleWithValuesOrErrorTextsAndMessagesArriveExactly) {
  json out = run_in_node();
  ASSERT_TRUE(out.contains("seen") && out.contains("posted")) << out;
  const json& seen = out["seen"];
  EXPECT_EQ(seen["replaced"], false);
  EXPECT_EQ(seen["value"], json::parse(R"({"resolved":{"x":[1,2]}})"));
  EXPECT_EQ(seen["error"], json::parse(R"({"rejected":"Command refused_thing not allowed by ACL","type":"string"})"));
  EXPECT_EQ(seen["garbage"]["type"], "string");
  EXPECT_EQ(seen["transport"], json::parse(R"({"rejected":"channel closed","type":"string"})"));
  EXPECT_EQ(seen["messages"], json::array({kWebMessage}));

  // What the page posted decodes on the native side, with the secret it was given.
  const json& posted = out["posted"];
  ASSERT_EQ(posted.size(), 5u) << posted;
  auto first = decode_bridge_message(posted[0].get<std::string>(), kSecret);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "get_thing");
  EXPECT_EQ(json::parse(first->args_json), json::parse(R"({"a":1,"b":"two"})"));
  EXPECT_FALSE(first->raw_payload);
  auto no_args = decode_bridge_message(posted[1].get<std::string>(), kSecret);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args_json, "{}");
  auto bytes = decode_bridge_message(posted[4].get<std::string>(), kSecret);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->raw_payload);
  EXPECT_EQ(bytes->args_json, std::string("\x00\x07\xff", 3));
  EXPECT_FALSE(decode_bridge_message(posted[0].get<std::string>(), "another page's secret"));
}

TEST(BridgeMessages, OnlyWellFormedMessagesWithTheSecretAreHeard) {
  struct Case {
    const char* text;
    BridgeRefusal why;
  };
  const Case cases[] = {
      {R"({"key":"k","args":"{}"})", BridgeRefusal::WrongSecret},
      {R"({"secret":"guess","key":"k","args":"{}"})", BridgeRefusal::WrongSecret},
      {R"({"secret":1,"key":"k","args":"{}"})", BridgeRefusal::WrongSecret},
      {"not json", BridgeRefusal::Malformed},
      {R"(["0123456789abcdef"])", BridgeRefusal::Malformed},
      {R"({"secret":"0123456789abcdef","key":7,"args":"{}"})", BridgeRefusal::Malformed},
      {R"({"secret":"0123456789abcdef","key":"k","args":{}})", BridgeRefusal::Malformed},
      {R"({"secret":"0123456789abcdef","key":"k","args":"{}","raw":"yes"})", BridgeRefusal::Malformed},
      {R"({"secret":"0123456789abcdef","key":"k","args":"[1,256]","raw":true})", BridgeRefusal::Malformed},
      {R"({"secret":"0123456789abcdef","key":"k","args":"[-1]","raw":true})", BridgeRefusal::Malformed},
      {R"({"secret":"0123456789abcdef","key":"k","args":"{\"a\":1}","raw":true})", BridgeRefusal::Malformed},
  };
  for (const auto& c : cases) {
    BridgeRefusal why{};
    EXPECT_FALSE(decode_bridge_message(c.text, kSecret, &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  // A window without a secret hears nothing, not even an empty one.
  EXPECT_FALSE(decode_bridge_message(R"({"secret":"","key":"k","args":"{}"})", ""));
  // Nothing may ride behind a valid message after a NUL byte.
  using namespace std::string_literals;
  BridgeRefusal why{};
  EXPECT_FALSE(decode_bridge_message(R"({"secret":"0123456789abcdef","key":"k","args":"{}"})"s + '\0' + "junk",
                                     kSecret, &why));
  EXPECT_EQ(why, BridgeRefusal::Malformed);
}

TEST(BridgeReplies, ErrorsAlwaysReachThePageAsText) {
  EXPECT_EQ(json::parse(encode_bridge_reply(true, "null")), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(json::parse(encode_bridge_reply(false, R"("no")")), json::parse(R"({"ok":false,"error":"no"})"));
  EXPECT_EQ(json::parse(encode_bridge_reply(false, R"({"code":5})")), json::parse(R"({"ok":false,"error":"{\"code\":5}"})"));
  auto broken = json::parse(encode_bridge_reply(true, "{oops"));
  EXPECT_EQ(broken["ok"], false);
  EXPECT_TRUE(broken["error"].is_string());
}

TEST(BridgeSecrets, AreFreshPerPage) {
  std::string a = make_bridge_secret(), b = make_bridge_secret();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tessaryn::linux_backend
