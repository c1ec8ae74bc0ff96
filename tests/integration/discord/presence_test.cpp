// set_discord_activity and clear_discord_activity through the page bridge,
// with a fake Discord client listening on the desktop's pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tessaryn_settings.h>

#include "integration/shell/cmd_fixture.h"
#include "integrations/discord/discord_ipc.h"
#include "integrations/discord/presence_thread.h"
#include "input/ptt_notify.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::discord {
namespace {

using namespace std::chrono_literals;
using headless::os_desktop;
using testing::desk;
using testing::split_lines;

// The reply a connecting client waits for after its handshake. Tests that leave it out, or send it
// late, hold the exchange at that point.
const std::string kReady = R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})";

class PresenceTest : public cmdtest::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    launch();
  }

  // A Discord client on discord-ipc-<n> with its answer to one opening message queued.
  static std::shared_ptr<headless::DiscordPipeEnd> discord_on(unsigned n = 0) {
    // The reply is queued before the program connects, so the test needs no thread of its own to
    // play Discord.
    auto end = os_desktop().listen_discord_pipe(n);
    end->send(encode_frame(OPCODE_FRAME, kReady));
    return end;
  }

  // Waits until the presence thread has run every exchange handed to it.
  static void settle() { ASSERT_TRUE(wait_for_presence_jobs(std::chrono::steady_clock::now() + 5s)); }

  // The payload is spliced in as raw JSON, so a test can pass an object or an array.
  static headless::InvokeResult set(const std::string& payload) {
    return page_call("set_discord_activity", R"({"payload":)" + payload + "}");
  }
  static headless::InvokeResult clear() { return page_call("clear_discord_activity"); }

  // The commands answer null whether or not Discord could be reached; a failed exchange shows only
  // in the log lines.
  static void expect_null(const headless::InvokeResult& answer) {
    EXPECT_TRUE(answer.answered);
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
  }

  // The frames the program has written to that Discord client.
  static std::vector<std::pair<std::uint32_t, std::string>> frames(const headless::DiscordPipeEnd& end) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    std::string bytes = end.received();
    while (!bytes.empty()) {
      const FrameHeader header = decode_frame_header(bytes);
      out.emplace_back(header.opcode, bytes.substr(kFrameHeaderSize, header.length));
      bytes.erase(0, kFrameHeaderSize + header.length);
    }
    return out;
  }

  static std::string handshake() {
    return R"({"client_id":")" + std::string(settings::kDiscordAppId) + R"(","v":1})";
  }

  // The activity member of a SET_ACTIVITY body, checking the rest of the command.
  static std::string activity_of(const std::string& body) {
    // The JSON library keeps object keys sorted, so the dumped activity has one fixed spelling and
    // can be compared as text. The nonce is not known beforehand, so only its length is checked.
    // The program runs inside the test process, so its pid is the test's own.
    const auto command = nlohmann::json::parse(body);
    EXPECT_EQ(command.at("cmd"), "SET_ACTIVITY");
    EXPECT_EQ(command.at("args").at("pid"), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(command.at("nonce").get<std::string>().size(), 36u);
    return command.at("args").at("activity").dump();
  }

  std::vector<std::string> rpc_lines() const {
    std::vector<std::string> lines;
    for (auto& line : split_lines(captured_stderr()))
      if (line.starts_with("[tessaryn-rpc]")) lines.push_back(line);
    return lines;
  }

  // Counts attempts, not successes: a set that finds no Discord adds ten, one that finds it on
  // pipe 0 adds one.
  static int pipe_opens() {
    int n = 0;
    for (const auto& call : os_desktop().calls()) n += call.function == "OpenDiscordPipe";
    return n;
  }
};

TEST_F(PresenceTest, FirstSetConnectsAndSendsTheExactCommand) {
  // Listening on pipe 3 instead of 0 shows that the search goes on past pipes nobody serves.
  auto discord = discord_on(3);
  expect_null(set("{}"));
  settle();
  const auto sent = frames(*discord);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::pair(OPCODE_HANDSHAKE, handshake()));
  EXPECT_EQ(sent[1].first, OPCODE_FRAME);
  // The nonce is read from the sent body and put back into the expected text, so everything else,
  // key order and spacing included, is compared byte for byte.
  const std::string nonce = nlohmann::json::parse(sent[1].second).at("nonce");
  EXPECT_EQ(sent[1].second, R"({"args":{"activity":{"assets":{"large_image":"tessaryn_logo","large_text":"Tessaryn"}},)"
                            R"("pid":)" + std::to_string(::getpid()) + R"(},"cmd":"SET_ACTIVITY","nonce":")" + nonce +
                                R"("})");
  EXPECT_TRUE(rpc_lines().empty());
}

TEST_F(PresenceTest, ActivitiesFromPayloadsOnOneConnection) {
  auto discord = discord_on();
  struct Case {
    const char* payload;
    const char* activity;
  };
  // Empty details and state are left out, while an empty image key or text is sent as given and
  // does not fall back to the default. A start of 0 or below is a real value and is kept. In the
  // array form the fields go by position: details, state, start, image text, image key; so "Hover"
  // becomes large_text and the final null gives the default image.
  const Case cases[] = {
      {R"({"details":"","state":"","started_at_unix":5})",
       R"({"assets":{"large_image":"tessaryn_logo","large_text":"Tessaryn"},"timestamps":{"start":5}})"},
      {R"({"large_image_key":"","large_image_text":""})", R"({"assets":{"large_image":"","large_text":""}})"},
      {R"({"started_at_unix":0,"details":"On patrol","state":"Unit 12","large_image_key":"car"})",
       R"({"assets":{"large_image":"car","large_text":"Tessaryn"},"details":"On patrol","state":"Unit 12",)"
       R"("timestamps":{"start":0}})"},
      {R"(["Quote \" and\nline \u00e9",null,-3600,"Hover",null])",
       "{\"assets\":{\"large_image\":\"tessaryn_logo\",\"large_text\":\"Hover\"},"
       "\"details\":\"Quote \\\" and\\nline \xC3\xA9\",\"timestamps\":{\"start\":-3600}}"},
  };
  for (const auto& c : cases) expect_null(set(c.payload));
  settle();
  const auto sent = frames(*discord);
  // One handshake and one command per case: 1 + 4 = 5 frames.
  ASSERT_EQ(sent.size(), 1 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(activity_of(sent[i + 1].second), cases[i].activity) << cases[i].payload;
  EXPECT_EQ(discord->connections(), 1);
  EXPECT_EQ(pipe_opens(), 1);
}

TEST_F(PresenceTest, WithoutDiscordEachSetTriesOnceAndLogs) {
  expect_null(set("{}"));
  expect_null(set(R"({"details":"x"})"));
  settle();
  const std::string line = "[tessaryn-rpc] connect failed: connect ipc: failed to connect to IPC socket";
  EXPECT_EQ(rpc_lines(), (std::vector<std::string>{line, line}));
  // Two sets with ten pipes tried by each make 20 opens; neither set goes round a second time.
  EXPECT_EQ(pipe_opens(), 20);
  // Discord starts: the next call connects.
  auto discord = discord_on();
  expect_null(set("{}"));
  settle();
  // Just the handshake and the new activity: the two sets that failed earlier are not sent again.
  EXPECT_EQ(frames(*discord).size(), 2u);
}

TEST_F(PresenceTest, BadReplyClosesTheNewPipeAndLeavesNoClient) {
  auto discord = os_desktop().listen_discord_pipe(0);
  // The stray x after the object makes the reply invalid JSON, although the frame around it is
  // well formed.
  discord->send(encode_frame(OPCODE_FRAME, "{}x"));
  expect_null(set("{}"));
  settle();
  EXPECT_FALSE(discord->connected());
  EXPECT_EQ(rpc_lines(), (std::vector<std::string>{"[tessaryn-rpc] connect failed: connect ipc: failed to parse response json"}));
  expect_null(clear());  // no client: nothing is written
  settle();
  // The one frame is the handshake, written before the bad reply was read.
  EXPECT_EQ(frames(*discord).size(), 1u);
}

TEST_F(PresenceTest, FailedSendDropsTheClientAndTheNextSetReconnects) {
  auto discord = discord_on();
  expect_null(set("{}"));
  settle();
  // From here a write to the pipe fails, which the program learns only when it next sends
  // something.
  discord->hang_up();  // Discord quits
  expect_null(set(R"({"details":"lost"})"));
  settle();
  EXPECT_EQ(rpc_lines(), (std::vector<std::string>{
                             "[tessaryn-rpc] set_activity failed: WriteError(Os { code: 232, kind: BrokenPipe, "
                             "message: \"The pipe is being closed.\" })"}));

  // The reply must be queued before the next set, whose new connection waits for it.
  discord->send(encode_frame(OPCODE_FRAME, kReady));  // Discord is back
  expect_null(set(R"({"details":"back"})"));
  settle();
  EXPECT_EQ(discord->connections(), 2);
  const auto sent = frames(*discord);
  // Handshake and activity for each of the two connections. The "lost" activity is in neither: a
  // failed send is logged and not repeated.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], std::pair(OPCODE_HANDSHAKE, handshake()));
  EXPECT_EQ(activity_of(sent[3].second),
            R"({"assets":{"large_image":"tessaryn_logo","large_text":"Tessaryn"},"details":"back"})");
}

TEST_F(PresenceTest, DroppedClientSendsTheClosingFrameWhenItCan) {
  auto discord = discord_on();
  expect_null(set("{}"));
  settle();
  // Only the next write fails and the pipe itself stays up, unlike after hang_up(). That is why
  // the closing frame can still be delivered when the client is dropped.
  os_desktop().fail_next(headless::OsFn::WritePipe, os::ERROR_ACCESS_DENIED);
  expect_null(set("{}"));
  settle();
  const auto sent = frames(*discord);
  // The handshake, the first activity and the closing frame; the activity whose write failed never
  // arrived.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], std::pair(OPCODE_CLOSE, std::string("{}")));
  EXPECT_FALSE(discord->connected());
  EXPECT_EQ(rpc_lines(), (std::vector<std::string>{"[tessaryn-rpc] set_activity failed: WriteError(Os { code: 5, "
                                                   "kind: PermissionDenied, message: \"Access is denied.\" })"}));
}

TEST_F(PresenceTest, ClearUsesOnlyAHeldClient) {
  auto discord = discord_on();
  expect_null(clear());
  settle();
  // A clear with no client has nothing to take back, so it does not even look for Discord.
  EXPECT_EQ(pipe_opens(), 0);
  EXPECT_TRUE(discord->received().empty());

  // No settle between the two: the clear must run after the set and find the client that the set
  // has just connected.
  expect_null(set("{}"));
  expect_null(clear());
  settle();
  auto sent = frames(*discord);
  ASSERT_EQ(sent.size(), 3u);
  // Clearing is the same SET_ACTIVITY command with a null activity.
  EXPECT_EQ(activity_of(sent[2].second), "null");

  discord->hang_up();
  expect_null(clear());
  expect_null(clear());  // the failed clear dropped the client
  settle();
  EXPECT_EQ(rpc_lines(), (std::vector<std::string>{
                             "[tessaryn-rpc] clear_activity failed: WriteError(Os { code: 232, kind: BrokenPipe, "
                             "message: \"The pipe is being closed.\" })"}));
  // Still the open from the first set: a clear that fails does not reconnect, nor does the one
  // after it.
  EXPECT_EQ(pipe_opens(), 1);
}

TEST_F(PresenceTest, RefusedPayloadNeverReachesDiscord) {
  auto discord = discord_on();
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string prefix = "invalid args `payload` for command `set_discord_activity`: ";
  // A null payload and a missing one get different errors. The array form must have all five
  // elements, so two are refused instead of being filled up with defaults.
  const Case cases[] = {
      {R"({"payload":null})", prefix + "invalid type: null, expected struct ActivityPayload"},
      {R"({"payload":"text"})", prefix + "invalid type: string \"text\", expected struct ActivityPayload"},
      {R"({"payload":{"started_at_unix":1.5}})", prefix + "invalid type: floating point `1.5`, expected i64"},
      {R"({"payload":["a","b"]})", prefix + "invalid length 2, expected struct ActivityPayload with 5 elements"},
      {R"({})", prefix + "command set_discord_activity missing required key payload"},
  };
  // Here the page itself gets the error, unlike a failed connection, which answers null and is
  // only logged.
  for (const auto& c : cases) {
    const auto answer = page_call("set_discord_activity", c.args);
    EXPECT_TRUE(answer.answered) << c.args;
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.json, json_text(c.error)) << c.args;
  }
  EXPECT_EQ(pipe_opens(), 0);
  EXPECT_TRUE(rpc_lines().empty());
}

// A Discord client that takes the connection and never answers holds only
// the presence thread: the commands, another page call and a push-to-talk
// press all get through at once while its exchange waits.
TEST_F(PresenceTest, SilentDiscordHoldsNoPageCallAndNoHook) {
  headless::attach_os_desktop(testing::app());
  constexpr os::HWND kOther = 0x7002;
  os_desktop().add_window(kOther, u"Notepad");
  // With another window in the foreground, the key press has to be noticed while the program is
  // not the active one.
  os_desktop().set_foreground_window(kOther);
  // Binds F5 first, so that the press further down counts as push-to-talk.
  expect_null(page_call("sync_radio_ptt_key", R"({"key":"f5"})"));

  // No READY is queued, unlike in discord_on(), so the exchange stays stuck after the handshake.
  auto discord = os_desktop().listen_discord_pipe(0);
  // Returns an empty result when the answer is late; calling get() then would block until it came
  // and hide which call was held.
  const auto answered_at_once = [](std::future<headless::InvokeResult> answer) {
    const bool ready = answer.wait_for(100ms) == std::future_status::ready;
    EXPECT_TRUE(ready) << "the main thread was held";
    return ready ? answer.get() : headless::InvokeResult{};
  };
  expect_null(answered_at_once(desk().invoke("main", "set_discord_activity", R"({"payload":{}})")));
  // Once the whole handshake has arrived, the presence thread is past connecting and waits for the
  // reply, which is the state the checks below need.
  ASSERT_TRUE(discord->wait_received(encode_frame(OPCODE_HANDSHAKE, handshake()).size(), 2s));

  // The exchange now waits for the reply.
  const auto start = std::chrono::steady_clock::now();
  expect_null(answered_at_once(desk().invoke("main", "clear_discord_activity", "{}")));
  // A command that has nothing to do with Discord shows that the page bridge as a whole is free.
  EXPECT_EQ(answered_at_once(desk().invoke("main", "get_desktop_site_channel", "{}")).json, json_text("production"));
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(os_desktop().send_key(os::VK_F5, false).has_value());
  testing::sync();
  // The clock is read after sync(), so the 100 ms cover that step as well as the key press itself.
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 100ms);
  EXPECT_EQ(window("main").web_messages, (std::vector<std::string>{std::string(input::kPttDownMessage)}));
  EXPECT_TRUE(rpc_lines().empty()) << "the exchange was over too soon to show anything";

  // Then it ends at its limit as any failed connect, and the clear behind it
  // finds no client.
  settle();
  // `start` was taken after the handshake had arrived, when part of the limit was already used up;
  // the 300 ms allow for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kExchangeTimeLimit - 300ms);
  EXPECT_EQ(rpc_lines(),
            (std::vector<std::string>{"[tessaryn-rpc] connect failed: connect ipc: failed to read to IPC socket"}));
  EXPECT_FALSE(discord->connected());
  // A pipe that opened but stayed silent ends the attempt; the other pipe numbers are not tried
  // after it.
  EXPECT_EQ(pipe_opens(), 1);
}

// Calls made while Discord is slow are sent in call order once it answers;
// of a long burst only the newest ones wait, so the last call still decides
// what Discord shows and the backlog stays small.
TEST_F(PresenceTest, ABurstBehindASlowDiscordKeepsTheNewestInOrder) {
  auto discord = os_desktop().listen_discord_pipe(0);
  expect_null(set(R"({"details":"0"})"));
  // Makes sure call 0 is already being run and not waiting, so it cannot be pushed out by the
  // burst.
  ASSERT_TRUE(discord->wait_received(encode_frame(OPCODE_HANDSHAKE, handshake()).size(), 2s));
  constexpr int kBurst = 20;
  for (int i = 1; i <= kBurst; ++i) {
    // The expected list below holds numbers only, so this clear must be among the dropped calls.
    // That holds as long as kMaxWaitingPresenceJobs is at most 10.
    if (i == 10) {
      expect_null(clear());
    } else {
      expect_null(set(R"({"details":")" + std::to_string(i) + R"("})"));
    }
  }
  discord->send(encode_frame(OPCODE_FRAME, kReady));
  settle();

  std::vector<std::string> details;
  for (const auto& [opcode, body] : frames(*discord)) {
    // Skips the handshake, which has an opcode of its own.
    if (opcode != OPCODE_FRAME) continue;
    const auto activity = nlohmann::json::parse(activity_of(body));
    details.push_back(activity.is_null() ? "clear" : activity.at("details").get<std::string>());
  }
  // Call 0 was under way and does not count against the waiting limit. Of calls 1 to 20 the last
  // kMaxWaitingPresenceJobs remain: a limit of 8, for example, would leave 13 to 20.
  std::vector<std::string> expected{"0"};
  for (int i = kBurst - static_cast<int>(kMaxWaitingPresenceJobs) + 1; i <= kBurst; ++i)
    expected.push_back(std::to_string(i));
  EXPECT_EQ(details, expected);
  EXPECT_EQ(discord->connections(), 1);
  EXPECT_TRUE(rpc_lines().empty());
}

// At exit the exchanges still waiting get a short time in all. Three calls
// wait behind a connect that Discord has not answered yet when the main
// window is closed; Discord answers `late` after the close, or never. The
// details sent, in order, and the "[tessaryn-rpc]" lines.
struct ExitOutcome {
  std::vector<std::string> details;
  std::vector<std::string> lines;
};

class PresenceExitTest : public PresenceTest {
 protected:
  // With no value for `late`, Discord never answers. The checks in here are EXPECTs because
  // gtest's ASSERT macros need a function that returns void.
  ExitOutcome close_with_three_waiting(std::optional<std::chrono::milliseconds> late) {
    auto discord = os_desktop().listen_discord_pipe(0);
    expect_null(set(R"({"details":"first"})"));
    EXPECT_TRUE(discord->wait_received(encode_frame(OPCODE_HANDSHAKE, handshake()).size(), 2s));
    expect_null(set(R"({"details":"second"})"));
    expect_null(set(R"({"details":"third"})"));
    // The exit's time runs from the close, well after the first exchange began.
    std::this_thread::sleep_for(300ms);
    // Taken just before the close request, so the limit checked below covers the whole exit,
    // including the pause before a late answer.
    const auto closed = std::chrono::steady_clock::now();
    desk().request_close("main");
    if (late) {
      std::this_thread::sleep_for(*late);
      discord->send(encode_frame(OPCODE_FRAME, kReady));
    }
    EXPECT_EQ(ended(), 0);
    // One bound for all three calls together: the exit may not grant each of them a full exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, kExchangeTimeLimit + 1s) << "the exit was held";
    ExitOutcome out;
    // Read only after the program has ended, when no further frame can be added.
    for (const auto& [opcode, body] : frames(*discord))
      if (opcode == OPCODE_FRAME) out.details.push_back(nlohmann::json::parse(activity_of(body)).at("details"));
    out.lines = rpc_lines();
    return out;
  }
};

TEST_F(PresenceExitTest, DiscordAnsweringAfterTheCloseGetsEveryWaitingCall) {
  // The answer comes 100 ms after the close, early enough for the connect to finish and for the
  // two waiting calls to follow on the same client.
  const auto out = close_with_three_waiting(100ms);
  EXPECT_EQ(out.details, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(out.lines.empty());
}

// The exchange under way ends at its limit and the next one at the exit's;
// the third never starts.
TEST_F(PresenceExitTest, SilentDiscordDelaysTheExitOnlyBriefly) {
  const auto out = close_with_three_waiting(std::nullopt);
  EXPECT_TRUE(out.details.empty());
  const std::string timed_out = "[tessaryn-rpc] connect failed: connect ipc: failed to read to IPC socket";
  // The second call logs a connect failure of its own because the first one left no client behind.
  // A third line would mean that the last call had been started too.
  EXPECT_EQ(out.lines, (std::vector<std::string>{timed_out, timed_out}));
}

}  // namespace
}  // namespace tessaryn::discord
