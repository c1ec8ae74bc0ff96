// The Discord client against the headless desktop's fake Discord end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integrations/discord/discord_ipc.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::discord {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using headless::os_desktop;
using Kind = DiscordRpcError::Kind;

// Any valid JSON body would let a connect succeed; this one stands for the usual reply. Connecting
// waits for one reply frame, so a test must supply it.
const std::string kReady = R"({"cmd":"DISPATCH","evt":"READY"})";

// The frames a byte stream holds, in order: opcode and body.
std::vector<std::pair<std::uint32_t, std::string>> frames_of(std::string bytes) {
  // Expects a stream of whole frames, because each header is decoded without first checking that
  // enough bytes remain. Every pass removes the header and its body: a 2-byte body takes 10 bytes
  // off the front.
  std::vector<std::pair<std::uint32_t, std::string>> out;
  while (!bytes.empty()) {
    const FrameHeader header = decode_frame_header(bytes);
    out.emplace_back(header.opcode, bytes.substr(kFrameHeaderSize, header.length));
    bytes.erase(0, kFrameHeaderSize + header.length);
  }
  return out;
}

// The fake desktop is one object shared by the whole process, so its listening pipes and call log
// are cleared on both sides of each test.
class DiscordClient : public ::testing::Test {
 protected:
  void SetUp() override { os_desktop().reset(); }
  void TearDown() override { os_desktop().reset(); }

  std::vector<std::intptr_t> opened_pipe_numbers() const {
    std::vector<std::intptr_t> numbers;
    // The call log also holds other functions, such as the writes, so it is filtered by name. The
    // first argument of an open is the number tried, and log order is the order of the attempts.
    for (const auto& call : os_desktop().calls())
      if (call.function == "OpenDiscordPipe") numbers.push_back(call.args.at(0));
    return numbers;
  }
};

// The numbers 0 to 9 are each tried once, in order, before the connect gives up. The client then
// holds no pipe, which is what makes the later operations answer NotConnected.
TEST_F(DiscordClient, NoDiscordTriesAllTenNamesOnce) {
  DiscordRpcClient client("1234567890123456789");
  auto connected = discord_rpc_connect(client);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, Kind::IPCConnectionFailed);
  EXPECT_EQ(connected.error().display_text(), "failed to connect to IPC socket");
  EXPECT_EQ(opened_pipe_numbers(), (std::vector<std::intptr_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(client.pipe());
  // Without a pipe every operation refuses and nothing is written.
  EXPECT_EQ(set_activity(client, {}).error().kind, Kind::NotConnected);
  EXPECT_EQ(clear_activity(client).error().kind, Kind::NotConnected);
  EXPECT_EQ(discord_rpc_close(client).error().kind, Kind::NotConnected);
}

TEST_F(DiscordClient, ConnectsOnTheFirstListeningNameWithTheOpeningMessage) {
  auto discord = os_desktop().listen_discord_pipe(2);
  // The reply is queued before connecting because the connect reads it on this same thread; sent
  // afterwards, it would come too late.
  discord->send(encode_frame(OPCODE_FRAME, kReady));
  DiscordRpcClient client("1234567890123456789");
  ASSERT_TRUE(discord_rpc_connect(client));
  // Names 0 and 1 have no listener and are passed over; the search stops at 2 without trying the
  // rest.
  EXPECT_EQ(opened_pipe_numbers(), (std::vector<std::intptr_t>{0, 1, 2}));
  EXPECT_EQ(discord->received(), encode_frame(OPCODE_HANDSHAKE, R"({"client_id":"1234567890123456789","v":1})"));
  EXPECT_TRUE(discord->connected());
}

// The stream holds three frames: the opening message at index 0, the set at 1 and the clear at 2.
// The bodies are compared as exact text, so member order counts as well as content.
TEST_F(DiscordClient, CommandsCarryPidAndFreshNonce) {
  auto discord = os_desktop().listen_discord_pipe(0);
  discord->send(encode_frame(OPCODE_FRAME, kReady));
  DiscordRpcClient client("42");
  ASSERT_TRUE(discord_rpc_connect(client));
  PresenceActivity activity =
      activity_set_assets({}, PresenceAssets{.large_image = "tessaryn_logo", .large_text = "Tessaryn"});
  ASSERT_TRUE(set_activity(client, activity));
  ASSERT_TRUE(clear_activity(client));

  const auto frames = frames_of(discord->received());
  ASSERT_EQ(frames.size(), 3u);
  // Client and test run in the same process, so the pid in the commands is the test's own.
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> nonces;
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(frames[i].first, OPCODE_FRAME);
    const auto body = nlohmann::json::parse(frames[i].second);
    // A nonce can't be known beforehand, so it is read from the parsed body and then put back into
    // the expected text.
    nonces.push_back(body.at("nonce"));
  }
  EXPECT_EQ(frames[1].second, R"({"args":{"activity":{"assets":{"large_image":"tessaryn_logo","large_text":"Tessaryn"}},)"
                            R"("pid":)" + pid + R"(},"cmd":"SET_ACTIVITY","nonce":")" + nonces[0] + R"("})");
  // Clearing is the same SET_ACTIVITY command with a null activity, not a command of its own.
  EXPECT_EQ(frames[2].second,
            R"({"args":{"activity":null,"pid":)" + pid + R"(},"cmd":"SET_ACTIVITY","nonce":")" + nonces[1] + R"("})");
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(DiscordClient, BadRepliesFailTheConnectWithThePipeStillOpen) {
  struct Case {
    const char* name;
    std::string reply;
    Kind kind;
  };
  // The oversized row keeps the four opcode bytes and adds a length of 0x7FFFFFFF with no body, so
  // the header alone must be enough to refuse it. A body of kMaxReplyLength + 1 spaces gives
  // ReadError, not a JSON error, because length is judged before content. The nested row is 16000
  // bytes, under the 16384 limit, so it does reach the parser.
  const Case cases[] = {
      {"empty body", encode_frame(OPCODE_FRAME, ""), Kind::JsonParseResponse},
      {"text after the value", encode_frame(OPCODE_FRAME, "{}x"), Kind::JsonParseResponse},
      {"not UTF-8", encode_frame(OPCODE_FRAME, "\"\xFF\""), Kind::RecvUtf8Response},
      {"oversized", encode_frame(OPCODE_FRAME, "").substr(0, 4) + "\xFF\xFF\xFF\x7F", Kind::ReadError},
      {"just over the size limit", encode_frame(OPCODE_FRAME, std::string(kMaxReplyLength + 1, ' ')), Kind::ReadError},
      {"nested too deep", encode_frame(OPCODE_FRAME, std::string(8000, '[') + std::string(8000, ']')),
       Kind::JsonParseResponse},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not per row, so each row needs its own reset before it listens on
    // pipe 0 again.
    os_desktop().reset();
    auto discord = os_desktop().listen_discord_pipe(0);
    discord->send(c.reply);
    DiscordRpcClient client("42");
    auto connected = discord_rpc_connect(client);
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().kind, c.kind) << c.name;
    // A bad reply does not make the client let go of the pipe; it stays open until the client is
    // destroyed.
    EXPECT_TRUE(client.pipe()) << c.name;
    EXPECT_TRUE(discord->connected()) << c.name;
  }
}

// The connect judges only that the reply is a readable frame with a valid JSON body. A closing
// frame with an error code therefore counts as success, and the trouble shows up at the next
// write.
TEST_F(DiscordClient, ErrorReplyConnectsAndALaterHangUpFailsTheNextWrite) {
  auto discord = os_desktop().listen_discord_pipe(0);
  discord->send(encode_frame(OPCODE_CLOSE, R"({"code":4000,"message":"Invalid Client ID"})" "\n"));
  DiscordRpcClient client("42");
  ASSERT_TRUE(discord_rpc_connect(client));
  discord->hang_up();
  auto sent = set_activity(client, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, Kind::WriteError);
  EXPECT_EQ(sent.error().debug_text(),
            "WriteError(Os { code: 232, kind: BrokenPipe, message: \"The pipe is being closed.\" })");
  // The closing frame's failure is not reported.
  EXPECT_TRUE(discord_rpc_close(client));
}

TEST_F(DiscordClient, PipeEndingInsideTheReplyIsAReadError) {
  auto discord = os_desktop().listen_discord_pipe(0);
  // Only the 8 header bytes are sent. They announce a 32-byte body that never comes, so the client
  // is left waiting in the middle of the reply.
  discord->send(encode_frame(OPCODE_FRAME, kReady).substr(0, kFrameHeaderSize));
  DiscordRpcClient client("42");
  RpcResult<> connected;
  std::thread connecting([&] { connected = discord_rpc_connect(client); });
  // Once the whole opening message is written the client is reading.
  ASSERT_TRUE(discord->wait_received(encode_frame(OPCODE_HANDSHAKE, R"({"client_id":"42","v":1})").size(), 2s));
  // Hanging up only after the opening message has arrived makes the failure fall in the read;
  // earlier, it could have been the write that failed.
  discord->hang_up();
  // The other thread writes `connected`, so it may be read only after the join.
  connecting.join();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, Kind::ReadError);
  EXPECT_NE(connected.error().debug_text().find("failed to fill whole buffer"), std::string::npos);
}

// A peer that spaces its bytes out cannot hold the caller past the deadline:
// the whole connect gives up then, wherever the reply has got to.
TEST_F(DiscordClient, TrickledReplyEndsAtTheDeadline) {
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte every 100 ms, over and over
  };
  const std::string ready = encode_frame(OPCODE_FRAME, kReady);
  // At one byte per 100 ms none of these replies can finish within 400 ms: the header needs 8
  // bytes and the ready body 32. The last row's length bytes 00 40 00 00 are 16384, the largest
  // length accepted, so it is the deadline and not the size check that ends it. The `s` suffix
  // keeps the zero bytes in the string.
  const Case cases[] = {
      {"silent", "", ""},
      {"header byte by byte", "", ready.substr(0, 4)},
      {"body byte by byte", ready.substr(0, kFrameHeaderSize), " "},
      {"largest body byte by byte", encode_frame(OPCODE_FRAME, "").substr(0, 4) + "\x00\x40\x00\x00"s, " "},
  };
  constexpr auto kLimit = 400ms;
  for (const auto& c : cases) {
    os_desktop().reset();
    auto discord = os_desktop().listen_discord_pipe(0);
    discord->send(c.first);
    std::atomic<bool> stop = false;
    std::thread peer([&] {
      // An empty trickle ends this loop at once, which gives the silent peer; otherwise the index
      // wraps round the trickle text until `stop` is set.
      for (std::size_t i = 0; !stop && !c.trickle.empty(); ++i) {
        discord->send(c.trickle.substr(i % c.trickle.size(), 1));
        std::this_thread::sleep_for(100ms);
      }
    });
    DiscordRpcClient client("42");
    const auto start = std::chrono::steady_clock::now();
    // The deadline is a point in time, not a wait per read, so bytes that arrive do not extend it.
    auto connected = discord_rpc_connect(client, start + kLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    // Must be set before the join, or a trickling peer would never leave its loop.
    stop = true;
    peer.join();
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().debug_text(),
              R"(ReadError(Os { code: 258, kind: TimedOut, message: "The wait operation timed out." }))")
        << c.name;
    // Giving up early would be as wrong as giving up late; the extra second only allows for a slow
    // machine.
    EXPECT_GE(took, kLimit) << c.name;
    EXPECT_LT(took, kLimit + 1s) << c.name;
  }
}

TEST_F(DiscordClient, AFailedWriteSendsNoPartOfTheFrame) {
  auto discord = os_desktop().listen_discord_pipe(0);
  discord->send(encode_frame(OPCODE_FRAME, kReady));
  DiscordRpcClient client("42");
  ASSERT_TRUE(discord_rpc_connect(client));
  const std::size_t before = discord->received().size();
  // Armed after the connect, since the opening message is a write too and would have used up the
  // failure.
  os_desktop().fail_next(headless::OsFn::WritePipe, os::ERROR_ACCESS_DENIED);
  auto sent = clear_activity(client);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().debug_text(),
            "WriteError(Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" })");
  EXPECT_EQ(discord->received().size(), before);
}

// Header and body go out in one write, so a Discord side that reads the body
// right after the header, without waiting, finds it there.
TEST_F(DiscordClient, EachFrameIsOneWrite) {
  auto discord = os_desktop().listen_discord_pipe(0);
  discord->send(encode_frame(OPCODE_FRAME, kReady));
  DiscordRpcClient client("42");
  ASSERT_TRUE(discord_rpc_connect(client));
  ASSERT_TRUE(set_activity(client, {}));
  ASSERT_TRUE(clear_activity(client));
  ASSERT_TRUE(discord_rpc_close(client));
  int writes = 0;
  // The comparison adds 1 for each logged write. Four frames in four writes are the opening
  // message, the set, the clear and the close; a header written separately would raise the count
  // to eight.
  for (const auto& call : os_desktop().calls()) writes += call.function == "WriteFile";
  EXPECT_EQ(frames_of(discord->received()).size(), 4u);
  EXPECT_EQ(writes, 4);
}

TEST_F(DiscordClient, CloseSendsTheClosingFrameAndReleasingClosesThePipe) {
  auto discord = os_desktop().listen_discord_pipe(0);
  discord->send(encode_frame(OPCODE_FRAME, kReady));
  {
    DiscordRpcClient client("42");
    ASSERT_TRUE(discord_rpc_connect(client));
    ASSERT_TRUE(discord_rpc_close(client));
    EXPECT_TRUE(discord->connected());  // the pipe stays open until the client is released
  }
  // The inner scope has destroyed the client by now, and that is what closes the pipe. Sending the
  // closing frame alone did not.
  EXPECT_FALSE(discord->connected());
  const auto frames = frames_of(discord->received());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].first, OPCODE_CLOSE);
  EXPECT_EQ(frames[1].second, "{}");
}

}  // namespace
}  // namespace tessaryn::discord
