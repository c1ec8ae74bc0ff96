// Frames, reply bodies, the JSON the program writes, nonces and error texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "integrations/discord/discord_ipc.h"

namespace tessaryn::discord {
namespace {

using Kind = DiscordRpcError::Kind;
using namespace std::string_literals;

// Builds the expected bytes by shifting, apart from the encoder under test: 0x01020304 becomes 04
// 03 02 01, lowest byte first.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}

TEST(DiscordFrame, EncodesLittleEndianHeaderAndDecodesItBack) {
  const std::string body = "{\"v\":1}";
  const std::string frame = encode_frame(OPCODE_CLOSE, body);
  // The 7-byte body gives the length bytes 07 00 00 00. Without the `s` suffix the literal would
  // end at its first zero byte and the comparison would be with a single character.
  EXPECT_EQ(frame, "\x02\0\0\0\x07\0\0\0"s + body);

  const std::string big = le32(0x01020304) + le32(3) + "[1]" + "rest";
  EXPECT_EQ(big.substr(0, 4), "\x04\x03\x02\x01"s);
  auto decoded = decode_frame(big);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.opcode, 0x01020304u);
  EXPECT_EQ(decoded->header.length, 3u);
  EXPECT_EQ(decoded->body, "[1]");
  // 8 header bytes and 3 body bytes. The trailing "rest" is neither an error nor part of the body,
  // so `size` tells where the following frame would begin.
  EXPECT_EQ(decoded->size, 11u);

  // Any opcode is taken, lengths use all 32 bits.
  const FrameHeader header = decode_frame_header(le32(0xFFFFFFFF) + le32(0x80000001));
  // Bytes of 0x80 and above must be widened as unsigned, or sign extension would spoil the other
  // bits. The header decoder applies no size limit either; that happens in decode_frame.
  EXPECT_EQ(header.opcode, 0xFFFFFFFFu);
  EXPECT_EQ(header.length, 0x80000001u);
}

TEST(DiscordFrame, TruncatedAndOversizedFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string debug;
  };
  const std::string eof = "ReadError(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })";
  // Both oversized rows also lack most of their body, yet they report the size and not the early
  // end, so the length is checked before the body is looked for. The limit itself is 16384, which
  // makes 16385 the first length refused.
  const Case cases[] = {
      {"empty", "", eof},
      {"half a header", "\x01\0\0"s, eof},
      {"header only", le32(1) + le32(2), eof},
      {"body cut short", le32(1) + le32(10) + "{}", eof},
      {"oversized", le32(1) + le32(kMaxReplyLength + 1) + "{}",
       "ReadError(Custom { kind: InvalidData, error: \"reply of 16385 bytes is too large\" })"},
      {"largest length field", le32(1) + le32(0xFFFFFFFF),
       "ReadError(Custom { kind: InvalidData, error: \"reply of 4294967295 bytes is too large\" })"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_frame(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind, Kind::ReadError) << c.name;
    EXPECT_EQ(decoded.error().debug_text(), c.debug) << c.name;
  }
}

TEST(DiscordFrame, ReplyBodyIsOneJsonValueInUtf8) {
  struct Case {
    std::string body;
    // Empty means the body must be accepted.
    std::optional<Kind> error;
  };
  // A depth of n takes 2n bytes, so kMaxReplyLength / 2 levels fill the longest reply exactly.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Each level takes 6 bytes, five to open and one to close, with a single 1 in the middle. Hence
  // the division by 6 in the deepest row: 2730 levels make 16381 bytes, just within the limit.
  const auto nested_objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  // Depth 127 passes and 128 fails, with arrays and objects counted together: 127 arrays inside
  // one object are already too deep. Whitespace may surround the value, but a form feed, a zero
  // byte or a byte order mark may not. 1e999 is well formed but too large for a double. The UTF-8
  // rows are a stray byte, an overlong form, an encoded surrogate and a sequence cut short; they
  // must report the encoding, not the JSON.
  const Case cases[] = {
      {"{}", {}},
      {"{}\n", {}},
      {" \t\r\n\"text\" \t\r\n", {}},
      {"null", {}},
      {R"({"cmd":"DISPATCH","data":{"v":1,"user":{"username":"\u00e9"}},"evt":"READY"})", {}},
      {nested(127), {}},
      {nested_objects(127), {}},
      {std::string(kMaxReplyLength - 2, ' ') + "{}", {}},
      {"", Kind::JsonParseResponse},
      {"  ", Kind::JsonParseResponse},
      {"{}x", Kind::JsonParseResponse},
      {"{}\f", Kind::JsonParseResponse},
      {"{} {}", Kind::JsonParseResponse},
      {"\xEF\xBB\xBF{}", Kind::JsonParseResponse},
      {"{\"a\":1,}", Kind::JsonParseResponse},
      {"1e999", Kind::JsonParseResponse},
      {"{}\0"s, Kind::JsonParseResponse},
      {nested(128), Kind::JsonParseResponse},
      {"{\"a\":" + nested(127) + "}", Kind::JsonParseResponse},
      {nested_objects(128), Kind::JsonParseResponse},
      // As deep as the longest reply allows: refused, not a stack overflow.
      {nested(kMaxReplyLength / 2), Kind::JsonParseResponse},
      {std::string(kMaxReplyLength / 2, '['), Kind::JsonParseResponse},
      {nested_objects(kMaxReplyLength / 6), Kind::JsonParseResponse},
      {"\"\xFF\"", Kind::RecvUtf8Response},
      {"\"\xC0\xAF\"", Kind::RecvUtf8Response},
      {"\"\xED\xA0\x80\"", Kind::RecvUtf8Response},
      {"\"\xE2\x82\"", Kind::RecvUtf8Response},
  };
  for (const auto& c : cases) {
    auto checked = check_reply_body(c.body);
    if (!c.error) {
      // Bodies run up to 16 KB, so a failure prints only the first 40 bytes.
      EXPECT_TRUE(checked) << c.body.substr(0, 40);
    } else {
      ASSERT_FALSE(checked) << c.body.substr(0, 40);
      EXPECT_EQ(checked.error().kind, *c.error) << c.body.substr(0, 40);
    }
  }
}

TEST(DiscordFrame, WrittenJsonSortsMembersAndEscapesOnlyWhatJsonNeeds) {
  PresenceActivity activity;
  activity.timestamps = PresenceTimestamps{.start = -5};
  activity.state = "s";
  // The space after `\x07` is needed: a hex escape takes in every hex digit that follows, and the
  // d of "del" is one. Of these characters the quote, newline, tab and bell must be escaped, while
  // DEL and the two UTF-8 bytes go out as they are.
  activity.details = "quote\" line\n tab\t bell\x07 del\x7F \xC3\xA9";
  activity = activity_set_assets(std::move(activity), PresenceAssets{.large_image = "img", .large_text = "txt"});
  EXPECT_EQ(write_json(activity_json(activity)),
            R"({"assets":{"large_image":"img","large_text":"txt"},)"
            "\"details\":\"quote\\\" line\\n tab\\t bell\\u0007 del\x7F \xC3\xA9\","
            R"("state":"s","timestamps":{"start":-5}})");
  // Unset parts are left out; a set part without fields is an empty object.
  EXPECT_EQ(write_json(activity_json(PresenceActivity{})), "{}");
  // Having a part and having fields in it are separate things, so a part that is set but empty is
  // still written.
  PresenceActivity empty_parts;
  empty_parts.assets = PresenceAssets{};
  empty_parts.timestamps = PresenceTimestamps{};
  EXPECT_EQ(write_json(activity_json(empty_parts)), R"({"assets":{},"timestamps":{}})");
}

TEST(DiscordFrame, NoncesAreFreshVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string nonce = new_nonce();
    // 32 hex digits and 4 hyphens. Index 14 is the version digit; index 19 carries the variant,
    // whose top bits 10 leave only 8, 9, a or b.
    ASSERT_EQ(nonce.size(), 36u) << nonce;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(nonce[at], '-') << nonce;
    EXPECT_EQ(nonce[14], '4') << nonce;
    EXPECT_NE(std::string("89ab").find(nonce[19]), std::string::npos) << nonce;
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef-"), std::string::npos) << nonce;
    seen.insert(nonce);
  }
  // The set drops duplicates, so 64 entries means that no nonce came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DiscordFrame, ErrorTexts) {
  struct Case {
    DiscordRpcError error;
    const char* display;
    const char* debug;
  };
  // The detail text appears only in the debug form and only for the write and read errors; the
  // display form is fixed for each kind.
  const Case cases[] = {
      {{Kind::IPCConnectionFailed, {}}, "failed to connect to IPC socket", "IPCConnectionFailed"},
      {{Kind::NotConnected, {}}, "not connected to IPC socket", "NotConnected"},
      {{Kind::WriteError, "X"}, "failed to write to IPC socket", "WriteError(X)"},
      {{Kind::ReadError, "Y"}, "failed to read to IPC socket", "ReadError(Y)"},
      {{Kind::RecvUtf8Response, {}}, "failed to recieve valid UTF-8 response", "RecvUtf8Response"},
      {{Kind::JsonParseResponse, {}}, "failed to parse response json", "JsonParseResponse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display_text(), c.display);
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

}  // namespace
}  // namespace tessaryn::discord
