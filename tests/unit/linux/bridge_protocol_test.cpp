// The page bridge's two halves: the scripts a page runs (in node, against a
// fake web view) and the native decoding, checking and encoding of its messages.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/bridge.h"
#include "framework/page_bridge.h"
#include "platform/linux/page_transport.h"

namespace tessaryn::linux_backend {
namespace {

using namespace fw;

using nlohmann::json;

CommittedPage committed_at(std::string url) {
  CommittedPage page;
  page.commit(std::move(url));
  return page;
}

// Carries a quote, a backslash, a line separator and a non-ASCII letter.
const std::string kWebMessage = "tessaryn-ptt-down \"x\" \\ \u2028 \u00e9";

constexpr std::string_view kFirstSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNextSecret = "fedcba9876543210fedcba9876543210";

json run_in_node() {
  json input;
  input["page_script"] = page_bridge_script();
  input["world_script"] = world_bridge_script(page_transport());
  input["web_message"] = web_message_script(kWebMessage);
  input["web_message_then"] = {web_message_then_script(kWebMessage, "order.push('script'); let declared = 1;"),
                               web_message_then_script(kWebMessage, "order.push('script after a throw');")};
  input["replies"] = {{"value", encode_bridge_reply(true, R"({"x":[1,2]})")},
                      {"error", encode_bridge_reply(false, R"("Command refused_thing not allowed by ACL")")},
                      {"garbage", "not json"}};
  input["open_replies"] = {encode_bridge_reply(true, "\"" + std::string(kFirstSecret) + "\""),
                           encode_bridge_reply(true, "\"" + std::string(kNextSecret) + "\""),
                           encode_bridge_reply(false, "\"no random bytes\"")};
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

template <class T>
T decoded(const json& message) {
  auto m = decode_bridge_message(message.get<std::string>());
  EXPECT_TRUE(m && std::holds_alternative<T>(*m)) << message;
  return m && std::holds_alternative<T>(*m) ? std::get<T>(*std::move(m)) : T{};
}

TEST(BridgeScript, CallsSettleWithValuesOrErrorTextsAndMessagesArriveExactly) {
  json out = run_in_node();
  ASSERT_TRUE(out.contains("seen") && out.contains("posted")) << out;
  const json& seen = out["seen"];
  EXPECT_EQ(seen["replaced"], false);
  EXPECT_EQ(seen["page_world_has_handler"], false);
  EXPECT_EQ(seen["value"], json::parse(R"({"resolved":{"x":[1,2]}})"));
  EXPECT_EQ(seen["hooked"], json::parse(R"([["a","b"]])")) << "the page's hooks see its own arguments only";
  EXPECT_EQ(seen["error"], json::parse(R"({"rejected":"Command refused_thing not allowed by ACL","type":"string"})"));
  EXPECT_EQ(seen["garbage"]["type"], "string");
  EXPECT_EQ(seen["transport"], json::parse(R"({"rejected":"channel closed","type":"string"})"));
  EXPECT_EQ(seen["messages"], json::array({kWebMessage}));
  EXPECT_EQ(seen["order"], json::array({std::string("message ") + kWebMessage, "script", "script after a throw"}));
  EXPECT_EQ(seen["declared"], "number") << "the script's own declarations are global";

  // The document tells of its start first; every call carries the secret it
  // was answered and the document's URL, and is heard while that document is
  // the committed one.
  const json& posted = out["posted"];
  ASSERT_EQ(posted.size(), 10u) << posted;
  EXPECT_EQ(decoded<BridgeOpen>(posted[0]).url, "http://127.0.0.1:8080/mdt");
  const auto first = decoded<BridgeCall>(posted[1]);
  EXPECT_EQ(first.key, "get_thing");
  EXPECT_EQ(first.secret, kFirstSecret);
  EXPECT_EQ(json::parse(first.args_json), json::parse(R"({"a":1,"b":"two"})"));
  EXPECT_FALSE(first.raw_payload);
  auto shown = committed_at("http://127.0.0.1:8080/mdt/other?x=1");
  EXPECT_TRUE(check_bridge_call(first, kFirstSecret, shown));
  EXPECT_EQ(decoded<BridgeCall>(posted[2]).args_json, "{}");
  const auto bytes = decoded<BridgeCall>(posted[5]);
  EXPECT_TRUE(bytes.raw_payload);
  EXPECT_EQ(bytes.args_json, std::string("\x00\x07\xff", 3));
  const auto odd = decoded<BridgeCall>(posted[6]);
  EXPECT_EQ(odd.key, "odd key\nwith a line") << "a key may hold anything";
  EXPECT_EQ(json::parse(odd.args_json), json::parse(R"({"text":"a\nb"})"));

  // The next document's secret is its own: the old document's calls are not its.
  EXPECT_EQ(decoded<BridgeOpen>(posted[7]).url, "http://127.0.0.1:8080/mdt/next");
  const auto early = decoded<BridgeCall>(posted[8]);
  EXPECT_EQ(early.secret, kNextSecret) << "a call made before the answer waits for the secret";
  EXPECT_EQ(early.url, "http://127.0.0.1:8080/mdt/next");
  EXPECT_EQ(seen["next_first"], json::parse(R"({"resolved":{"x":[1,2]}})"));
  auto next_shown = committed_at("http://127.0.0.1:8080/mdt/next");
  EXPECT_EQ(check_bridge_call(first, kNextSecret, next_shown).error(), BridgeRefusal::WrongSecret);

  // A document given no secret posts no call; each of its calls is refused with the reason.
  EXPECT_EQ(decoded<BridgeOpen>(posted[9]).url, "http://127.0.0.1:8080/mdt/refused");
  EXPECT_EQ(seen["unstarted"], json::parse(R"({"rejected":"no random bytes","type":"string"})"));
}

TEST(BridgeCalls, OnlyTheCommittedDocumentsCallsAreHeard) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  auto call = [&](std::string url, std::string with = {}) {
    return BridgeCall{with.empty() ? secret : with, std::move(url), "k", "{}", false};
  };
  struct Case {
    BridgeCall call;
    std::string registered, committed;
    std::optional<BridgeRefusal> refusal;
  };
  const Case cases[] = {
      {call("http://127.0.0.1:8080/mdt"), secret, "http://127.0.0.1:8080/select-department#x", std::nullopt},
      // The window moved on while this document still ran (a shell navigation
      // commits after the call was made).
      {call("https://www.roblox.com/games"), secret, "http://127.0.0.1:8080/auth/discord", BridgeRefusal::OtherDocument},
      {call("http://127.0.0.1:8080/mdt"), secret, "http://127.0.0.1:8081/mdt", BridgeRefusal::OtherDocument},
      {call("http://127.0.0.1:8080/mdt"), secret, "https://127.0.0.1:8080/mdt", BridgeRefusal::OtherDocument},
      {call("not a url"), secret, "http://127.0.0.1:8080/mdt", BridgeRefusal::OtherDocument},
      {call("http://127.0.0.1:8080/mdt"), secret, "", BridgeRefusal::OtherDocument},
      // A document that is not the one that registered last, or none registered yet.
      {call("http://127.0.0.1:8080/mdt", "guessed"), secret, "http://127.0.0.1:8080/mdt", BridgeRefusal::WrongSecret},
      {call("http://127.0.0.1:8080/mdt"), "", "http://127.0.0.1:8080/mdt", BridgeRefusal::WrongSecret},
  };
  for (const auto& c : cases) {
    auto committed = committed_at(c.committed);
    auto heard = check_bridge_call(c.call, c.registered, committed);
    EXPECT_EQ(heard ? std::nullopt : std::optional(heard.error()), c.refusal) << c.call.url << " in " << c.committed;
  }

  // One committed page judges many calls: what it heard before never lets a
  // document of another origin through, nor outlives the next commit.
  CommittedPage page = committed_at("http://127.0.0.1:8080/mdt");
  const auto mdt = call("http://127.0.0.1:8080/mdt"), other = call("https://www.roblox.com/games");
  EXPECT_TRUE(check_bridge_call(mdt, secret, page));
  EXPECT_TRUE(check_bridge_call(mdt, secret, page));
  EXPECT_EQ(check_bridge_call(other, secret, page).error(), BridgeRefusal::OtherDocument);
  page.commit("https://www.roblox.com/home");
  EXPECT_EQ(check_bridge_call(mdt, secret, page).error(), BridgeRefusal::OtherDocument);
  EXPECT_TRUE(check_bridge_call(other, secret, page));
  page.commit("");
  EXPECT_EQ(check_bridge_call(other, secret, page).error(), BridgeRefusal::OtherDocument);
}

TEST(BridgeMessages, OnlyWellFormedMessagesAreRead) {
  using namespace std::string_literals;
  const std::string head = "call 0a9f 0\nhttp://127.0.0.1:8080/mdt\n";
  const std::string bytes_head = "call 0a9f 1\nu\n";
  const std::string cases[] = {
      "not a message",
      "open",                      // no URL
      "open 0a9f\nu",              // a secret is the native side's to make
      "open\nu\n{}",                // more than a start holds
      "call 0a9f 0\nu\n{}",         // no key
      "call 0a9f\nu\n{}\nk",        // no payload kind
      "call 0a9f 2\nu\n{}\nk",
      "call 0a9f  0\nu\n{}\nk",
      "other 0a9f 0\nu\n{}\nk",
      "call 0A9F 0\nu\n{}\nk",      // not the script's secret
      "call {\"s\":1} 0\nu\n{}\nk",
      head + "{}\n\xff\xfe",       // a key that is not UTF-8
      "call 0a9f 0\n\xc3\nu\n{}\nk",
      bytes_head + "[1,256]\nk",
      bytes_head + "[-1]\nk",
      bytes_head + "{\"a\":1}\nk",
      bytes_head + "[[1]]\nk",
      // Nothing may ride behind a NUL byte.
      "open\nu"s + '\0' + "junk",
      head + "{}\nk"s + '\0',
      "open\n" + std::string(kMaxBridgeHeaderBytes, 'a'),
      head + "{}\n" + std::string(kMaxBridgeHeaderBytes, 'k'),
  };
  for (const auto& text : cases) {
    auto m = decode_bridge_message(text);
    ASSERT_FALSE(m) << text.substr(0, 120);
    EXPECT_EQ(m.error(), BridgeRefusal::Malformed) << text.substr(0, 120);
  }

  // The arguments go on unread, whatever they hold: the framework reads them
  // within its limits, and they do not count towards the rest's. A bytes
  // payload longer than those goes on as text, so that the framework refuses
  // it for its length.
  auto deep = decode_bridge_message(head + std::string(kMaxBridgeHeaderBytes, '[') + "\nk");
  ASSERT_TRUE(deep);
  EXPECT_EQ(std::get<BridgeCall>(*deep).args_json, std::string(kMaxBridgeHeaderBytes, '['));
  EXPECT_EQ(std::get<BridgeCall>(*deep).url, "http://127.0.0.1:8080/mdt");
  EXPECT_EQ(std::get<BridgeCall>(*deep).secret, "0a9f");
  std::string many = "[" + std::string(fw::kCallArgsLimits.max_bytes, '1') + "]";
  auto long_bytes = decode_bridge_message(bytes_head + many + "\nk");
  ASSERT_TRUE(long_bytes);
  EXPECT_FALSE(std::get<BridgeCall>(*long_bytes).raw_payload);
  EXPECT_EQ(std::get<BridgeCall>(*long_bytes).args_json.size(), many.size());
  auto empty = decode_bridge_message(head + "\n");
  ASSERT_TRUE(empty) << "an empty key is the framework's to refuse";
  EXPECT_EQ(std::get<BridgeCall>(*empty).key, "");
  EXPECT_EQ(std::get<BridgeCall>(*empty).args_json, "");
}

TEST(BridgeReplies, ErrorsAlwaysReachThePageAsText) {
  EXPECT_EQ(json::parse(encode_bridge_reply(true, "null")), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(json::parse(encode_bridge_reply(false, R"("no")")), json::parse(R"({"ok":false,"error":"no"})"));
  EXPECT_EQ(json::parse(encode_bridge_reply(false, R"({"code":5})")), json::parse(R"({"ok":false,"error":"{\"code\":5}"})"));
  EXPECT_EQ(json::parse(encode_bridge_reply(true, R"( {"a":[1,"é"]} )")), json::parse(R"({"ok":true,"value":{"a":[1,"é"]}})"));
  for (std::string text : {"{oops", "", "1 2", "\"\xff\"", "[1]]"}) {
    auto broken = json::parse(encode_bridge_reply(true, text));
    EXPECT_EQ(broken["ok"], false) << text;
    EXPECT_TRUE(broken["error"].is_string()) << text;
  }
  // JSON readers stop at a NUL byte: a value with one after it must still
  // give a reply that reads whole.
  EXPECT_NO_THROW(json::parse(encode_bridge_reply(true, std::string("\"a\"\0}", 5))));
}

}  // namespace
}  // namespace tessaryn::linux_backend
