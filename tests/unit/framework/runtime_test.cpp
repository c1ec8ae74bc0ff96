// Channels, the single-instance message codec and its endpoint.
#include <gtest/gtest.h>

#include <thread>

#include "framework/runtime.h"
#include "framework/single_instance.h"
#include "platform/hand_off_wire.h"
#include "platform/os.h"

namespace tessaryn::fw {
namespace {

TEST(Channel, OneSlotBlocksTheSenderAndEndsWhenEitherSideGoes) {
  auto [tx, rx] = sync_channel<int>(1);
  // The thread owns the only sender, so the channel loses its last sender when the thread ends.
  // That is what lets the recv after the join return nullopt instead of waiting.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone, nothing left

  auto [tx2, rx2] = sync_channel<int>(1);
  { auto drop = std::move(rx2); }
  // With the receiver gone the send must fail at once, though the slot is free.
  EXPECT_FALSE(tx2.send(1));
}

TEST(HandOff, MessagesSurviveTheWireAndMalformedOnesAreRefused) {
  // The space and the empty last argument would be lost if the arguments were joined and split
  // again.
  detail::HandOff message{{"prog", "tessaryn://auth?token=a b", ""}, "/home/u"};
  auto framed = os::hand_off::hand_off_wire(detail::encode_hand_off_body(message));
  ASSERT_TRUE(framed);
  const std::string& wire = *framed;
  ASSERT_GE(wire.size(), 4u);
  // Bytes 2 and 3 hold the body length, high byte first, without the 4 bytes in front: a 300-byte
  // body gives 01 2C. The casts stop a signed char from going negative.
  auto length = (std::size_t(std::uint8_t(wire[2])) << 8) | std::uint8_t(wire[3]);
  EXPECT_EQ(length, wire.size() - 4);
  auto back = detail::decode_hand_off_body(wire.substr(4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, message.args);
  EXPECT_EQ(back->cwd, message.cwd);

  for (const char* bad : {"", "[]", R"({"args":["a"]})", R"({"args":[1],"cwd":"/"})", R"({"args":"a","cwd":"/"})"})
    EXPECT_FALSE(detail::decode_hand_off_body(bad).has_value()) << bad;
}

TEST(HandOff, TheSocketLivesInTheRuntimeDirOrAPrivateFolder) {
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(os::single_instance_endpoint("app.test")->native(), "/run/user/1000/app.test.single-instance.sock");
  unsetenv("XDG_RUNTIME_DIR");
  auto path = os::single_instance_endpoint("app.test.private");
  ASSERT_TRUE(path.has_value()) << path.error();
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link would not pass as the folder.
  ASSERT_EQ(lstat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  // A folder others can enter is not used.
  chmod(path->parent_path().c_str(), 0755);
  EXPECT_FALSE(os::single_instance_endpoint("app.test.private").has_value());
  // Left behind with mode 0755, the folder would be refused on the next run.
  rmdir(path->parent_path().c_str());
}

}  // namespace
}  // namespace tessaryn::fw
