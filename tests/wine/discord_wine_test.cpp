// The Discord exchange of the shell's client on Win32, against a named-pipe
// server of the test's own in the Discord client's place: the pipe names
// tried in order, the opening message and its reply, the activity command,
// and a server that never answers ending the exchange at its deadline.
#include "platform/os.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integrations/discord/discord_ipc.h"

namespace tessaryn::discord {
namespace {

using namespace std::chrono_literals;

// One client at a time on discord-ipc-<index>, served on its own thread.
class DiscordServer {
 public:
  // In message mode the server reads each write of the client as one message.
  explicit DiscordServer(unsigned index, bool messages = false)
      : pipe_(CreateNamedPipeW((L"\\\\.\\pipe\\discord-ipc-" + std::to_wstring(index)).c_str(), PIPE_ACCESS_DUPLEX,
                               (messages ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE) |
                                   PIPE_WAIT,
                               1, 65536, 65536, 0, nullptr)) {}
  ~DiscordServer() {
    if (thread_.joinable()) thread_.join();
    CloseHandle(pipe_);
  }
  // Takes a connection and reads `frames` frames; answers the first with
  // `reply` unless it is empty.
  void serve(int frames, std::string reply) {
    thread_ = std::thread([this, frames, reply = std::move(reply)] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      for (int i = 0; i < frames; ++i) {
        std::string header = read(8);
        if (header.size() < 8) return;
        std::uint32_t opcode = 0, length = 0;
        std::memcpy(&opcode, header.data(), 4);
        std::memcpy(&length, header.data() + 4, 4);
        received.push_back({opcode, nlohmann::json::parse(read(length))});
        if (i == 0 && !reply.empty()) {
          const std::string frame = encode_frame(OPCODE_FRAME, reply);
          DWORD put = 0;
          WriteFile(pipe_, frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr);
        }
      }
    });
  }
  // Message mode: takes a connection and reads `count` writes whole, each
  // into `writes`; answers the first with `reply`.
  void serve_writes(int count, std::string reply) {
    thread_ = std::thread([this, count, reply = std::move(reply)] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      std::string buffer(65536, '\0');
      for (int i = 0; i < count; ++i) {
        DWORD got = 0;
        if (!ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return;
        writes.push_back(buffer.substr(0, got));
        if (i == 0) {
          const std::string frame = encode_frame(OPCODE_FRAME, reply);
          DWORD put = 0;
          WriteFile(pipe_, frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr);
        }
      }
    });
  }
  void wait() { thread_.join(); }

  struct Frame {
    std::uint32_t opcode;
    nlohmann::json body;
  };
  std::vector<Frame> received;
  std::vector<std::string> writes;

 private:
  std::string read(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      DWORD got = 0;
      if (!ReadFile(pipe_, bytes.data() + done, static_cast<DWORD>(n - done), &got, nullptr) || got == 0) break;
      done += got;
    }
    bytes.resize(done);
    return bytes;
  }

  HANDLE pipe_;
  std::thread thread_;
};

TEST(DiscordOnWindows, ConnectsOnTheFirstPipeThatOpensAndSendsTheActivity) {
  DiscordRpcClient nobody("1234");
  auto failed = discord_rpc_connect(nobody);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DiscordRpcError::Kind::IPCConnectionFailed);
  EXPECT_FALSE(nobody.pipe());

  DiscordServer server(2);
  server.serve(2, R"({"cmd":"DISPATCH","evt":"READY"})");
  DiscordRpcClient client("1234");
  ASSERT_TRUE(discord_rpc_connect(client)) << "pipes 0 and 1 do not exist; 2 does";
  PresenceActivity activity;
  activity = activity_set_assets(activity, PresenceAssets{"tessaryn_logo", "Tessaryn"});
  ASSERT_TRUE(set_activity(client, activity));
  server.wait();

  ASSERT_EQ(server.received.size(), 2u);
  EXPECT_EQ(server.received[0].opcode, OPCODE_HANDSHAKE);
  EXPECT_EQ(server.received[0].body, (nlohmann::json{{"v", 1}, {"client_id", "1234"}}));
  const auto& command = server.received[1];
  EXPECT_EQ(command.opcode, OPCODE_FRAME);
  EXPECT_EQ(command.body["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(command.body["args"]["pid"], GetCurrentProcessId());
  EXPECT_EQ(command.body["args"]["activity"]["assets"]["large_image"], "tessaryn_logo");
  const std::string nonce = command.body["nonce"];
  ASSERT_EQ(nonce.size(), 36u);
  EXPECT_EQ(nonce[14], '4');
  EXPECT_NE(std::string("89ab").find(nonce[19]), std::string::npos);
}

TEST(DiscordOnWindows, AServerThatNeverAnswersEndsTheConnectAtItsDeadline) {
  DiscordServer server(0);
  server.serve(1, "");
  DiscordRpcClient client("1234");
  const auto start = std::chrono::steady_clock::now();
  auto connected = discord_rpc_connect(client, std::chrono::steady_clock::now() + 1s);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, DiscordRpcError::Kind::ReadError);
  EXPECT_NE(connected.error().debug_text().find("code: 258"), std::string::npos) << connected.error().debug_text();
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 6s);
}

// Each frame is one write, header and body together: a Discord side that
// reads the body right after the header without waiting gets it whole.
TEST(DiscordOnWindows, EveryFrameIsOneWrite) {
  constexpr int kUpdates = 60;
  DiscordServer server(0, /*messages=*/true);
  server.serve_writes(kUpdates + 2, R"({"cmd":"DISPATCH","evt":"READY"})");
  {
    DiscordRpcClient client("1234");
    ASSERT_TRUE(discord_rpc_connect(client));
    PresenceActivity activity = activity_set_assets({}, PresenceAssets{"tessaryn_logo", "Tessaryn"});
    for (int i = 0; i < kUpdates; ++i) {
      activity.details = "update " + std::to_string(i);
      ASSERT_TRUE(set_activity(client, activity)) << "update " << i;
    }
    ASSERT_TRUE(discord_rpc_close(client));
  }
  server.wait();
  ASSERT_EQ(server.writes.size(), static_cast<std::size_t>(kUpdates + 2));
  for (std::size_t i = 0; i < server.writes.size(); ++i) {
    const std::string& write = server.writes[i];
    ASSERT_GE(write.size(), kFrameHeaderSize) << "write " << i;
    EXPECT_EQ(write.size(), kFrameHeaderSize + decode_frame_header(write).length) << "write " << i;
  }
  EXPECT_EQ(decode_frame_header(server.writes.back()).opcode, OPCODE_CLOSE);
}

}  // namespace
}  // namespace tessaryn::discord
