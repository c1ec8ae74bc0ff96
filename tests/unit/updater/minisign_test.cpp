// The signature check of a download, with key pairs made here.
#include <gtest/gtest.h>

#include "integrations/updater/minisign.h"
#include "minisign_signer.h"

namespace tessaryn::updater {
namespace {

using testing::base64;
using testing::bytes_of;
using testing::SignOptions;
using testing::signature_file;
using testing::signature_text;
using testing::TestKey;

// Signs a short data string with fresh keys, damages the texts in chosen places and compares the
// answer of verify_update_signature. verdict folds success and failure into one string, so a table
// can hold either outcome, and options shortens the making of SignOptions. The later tests go one
// level down and call the Base64 and public-key decoders directly. Keys are random on each run, so
// expectations name the kind of error and never fixed signature bytes.
std::string verdict(std::string_view data, std::string_view sig, std::string_view key) {
  auto r = verify_update_signature(bytes_of(data), sig, key);
  return r ? "ok" : updater_error_debug_text(r.error());
}

// An empty algorithm leaves the label to follow prehashed: ED when true, Ed when false.
SignOptions options(bool prehashed, std::string line_end = "\n", std::string trusted = "timestamp:1700000000",
                    std::string algorithm = {}) {
  SignOptions o;
  o.prehashed = prehashed;
  o.line_end = std::move(line_end);
  o.trusted = std::move(trusted);
  o.algorithm = std::move(algorithm);
  return o;
}

const std::string kData = "MZ installer bytes \x01\x02\x03";

TEST(Minisign, GenuineSignaturesOfBothFormsVerify) {
  const auto key = TestKey::generate();
  EXPECT_EQ(verdict(kData, signature_text(key, kData, options(true)), key.pubkey_text()), "ok");
  // Here the data itself is signed, where the line above signs its 64-byte digest.
  EXPECT_EQ(verdict(kData, signature_text(key, kData, options(false)), key.pubkey_text()), "ok");
  // Line ends with a carriage return, and an empty trusted comment.
  EXPECT_EQ(verdict(kData, signature_text(key, kData, options(true, "\r\n")), key.pubkey_text()), "ok");
  EXPECT_EQ(verdict(kData, signature_text(key, kData, options(true, "\n", "")), key.pubkey_text()), "ok");
  // Lines after the fourth are ignored.
  EXPECT_EQ(verdict(kData, base64(signature_file(key, kData) + "more\nlines"), key.pubkey_text()), "ok");
  // A key record marked "ED" is accepted too; the empty download verifies when signed.
  std::string file = key.public_key_file();
  const auto lf = file.find('\n');
  // The length size - lf - 2 leaves out the first line with its line feed and also the final line
  // feed, which the strict decoder would refuse.
  auto record = *decode_base64_strict(file.substr(lf + 1, file.size() - lf - 2));
  // Turns the label Ed into ED; id and key bytes stay as they were.
  record[1] = 'D';
  const std::string ed_key = file.substr(0, lf + 1) + base64(std::string(record.begin(), record.end())) + "\n";
  EXPECT_EQ(verdict(kData, signature_text(key, kData), base64(ed_key)), "ok");
  EXPECT_EQ(verdict("", signature_text(key, ""), key.pubkey_text()), "ok");
}

TEST(Minisign, RefusesChangedDataCommentsAndForeignKeys) {
  const auto key = TestKey::generate();
  // Shares the default id with key, so the id matches and the failure has to come from the
  // signature; other_id already differs in its id and gets its own error.
  const auto other_same_id = TestKey::generate();
  const auto other_id = TestKey::generate("\x09\x09\x09\x09\x09\x09\x09\x09");
  const std::string sig = signature_text(key, kData);

  EXPECT_EQ(verdict(kData + "!", sig, key.pubkey_text()), "Minisign(InvalidSignature)");
  EXPECT_EQ(verdict(kData + "!", signature_text(key, kData, options(false)), key.pubkey_text()),
            "Minisign(InvalidSignature)");
  EXPECT_EQ(verdict(kData, sig, other_same_id.pubkey_text()), "Minisign(InvalidSignature)");
  EXPECT_EQ(verdict(kData, sig, other_id.pubkey_text()), "Minisign(UnexpectedKeyId)");

  // Only the trusted comment changed after signing: the global signature fails.
  std::string file = signature_file(key, kData);
  const auto at = file.find("timestamp:1700000000");
  // Nine characters become ten inside the comment. The data and the first signature remain valid,
  // so the refusal comes from the signature on the fourth line.
  file.replace(at, 9, "timestampX");
  EXPECT_EQ(verdict(kData, base64(file), key.pubkey_text()), "Minisign(InvalidSignature)");
}

// L times the base point is the identity, so S and S + L satisfy the same Ed25519 verification
// equation. The altered record therefore carries a different encoding of the same scalar modulo L.
TEST(Minisign, SignatureWithSPlusLIsRefused) {
  const auto key = TestKey::generate();
  std::string file = signature_file(key, kData);
  // l1 is the start of the second line and l2 its line feed, so the range between them is the
  // Base64 record without the line end.
  const auto l1 = file.find('\n') + 1, l2 = file.find('\n', l1);
  auto record = *decode_base64_strict(file.substr(l1, l2 - l1));
  // S is bytes 32..63 of the signature, which starts at offset 10; add the group order L.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Both numbers are little-endian, so the addition runs from the lowest byte upwards. If a byte
  // of S is 0x20, the first step gives 0x20 + 0xed = 0x10d: 0x0d is stored and 1 is carried.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = record[42 + i] + kL[i] + carry;
    record[42 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is just above 2^252, so the sum stays below 2^254 and fits in 32 bytes. A
  // carry left over would mean that the bytes at offset 42 are not S.
  ASSERT_EQ(carry, 0u);
  file.replace(l1, l2 - l1, base64(std::string(record.begin(), record.end())));
  EXPECT_EQ(verdict(kData, base64(file), key.pubkey_text()), "Minisign(InvalidSignature)");
}

TEST(Minisign, StructureFaultsAreEncodingOrAlgorithmErrors) {
  const auto key = TestKey::generate();
  const std::string pub = key.pubkey_text();
  const std::string good = signature_file(key, kData);
  // Rebuilds the file without line n, counted from 0: untrusted comment, signature record, trusted
  // comment, global signature. Each line must end in a line feed, or find would return npos and
  // the + 1 would wrap to 0.
  auto without_line = [&](int n) {
    std::string out;
    std::size_t start = 0;
    for (int i = 0; start < good.size(); ++i) {
      const auto end = good.find('\n', start) + 1;
      if (i != n) out += good.substr(start, end - start);
      start = end;
    }
    return out;
  };
  // Correctly signed apart from its label. Cut after the third line in the table below, it gives
  // InvalidEncoding rather than UnsupportedAlgorithm, so a missing line is reported before an
  // unknown label.
  const std::string foreign = signature_file(key, kData, options(true, "\n", "t", "Ex"));
  struct Case {
    std::string what, sig, key, want;
  };
  // With both texts faulty, a signature read first would give a Base64 error for @@@@, so the
  // expected InvalidEncoding shows that the key is read first. The text //4= in the UTF-8 case is
  // the Base64 of the bytes ff fe, so the error carries the encoded form.
  const Case cases[] = {
      {"empty signature", "", pub, "Minisign(InvalidEncoding)"},
      {"empty key", signature_text(key, kData), "", "Minisign(InvalidEncoding)"},
      {"both faulty: the key's fault", "@@@@", "", "Minisign(InvalidEncoding)"},
      {"key of one line", signature_text(key, kData), base64("untrusted comment: k\n"), "Minisign(InvalidEncoding)"},
      {"no global signature", base64(without_line(3)), pub, "Minisign(InvalidEncoding)"},
      {"capital T", base64(std::string(good).replace(good.find("\ntrusted comment: ") + 1, 1, "T")), pub,
       "Minisign(InvalidEncoding)"},
      {"foreign algorithm", signature_text(key, kData, options(true, "\n", "t", "Ex")), pub, "Minisign(UnsupportedAlgorithm)"},
      {"foreign algorithm, no fourth line", base64(foreign.substr(0, foreign.rfind('\n', foreign.size() - 2) + 1)), pub,
       "Minisign(InvalidEncoding)"},
      {"non-UTF-8 signature", base64("\xff\xfe"), pub, "SignatureUtf8(\"//4=\")"},
      {"signature not Base64", "a b=", pub, "Base64(InvalidByte(1, 32))"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(kData, c.sig, c.key), c.want) << c.what;
}

TEST(Base64Strict, ReportsFaultsInItsOrder) {
  struct Case {
    std::string text;
    std::string want;  // the decoded bytes, or the error's debug form
  };
  // A length of 4k+1 is judged first: a last character outside the alphabet is named, otherwise
  // the length is. That is why Q@JDREVG with a line feed names offset 8 and not the @ at offset 1,
  // while TWFuQ gives InvalidLength(5). The last-symbol cases have unused bits that are not zero:
  // R is 17, or 010001, and TR== uses just its top two bits.
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWFuTWE=", "ManMa"},
      {"QUJDREVG\n", "InvalidByte(8, 10)"},  // 4k+1 long, ending in a line feed
      {"Q@JDREVG\n", "InvalidByte(8, 10)"},  // the last character is named first
      {"QUJDREVGR0g\n", "InvalidByte(11, 10)"},
      {"QUJD\nREVG", "InvalidByte(4, 10)"},
      {"QU=D", "InvalidByte(2, 61)"},
      {"Q===", "InvalidByte(1, 61)"},
      {"=QUJ", "InvalidByte(0, 61)"},
      {"QUJDRA=A", "InvalidByte(6, 61)"},  // a symbol after a pad: the first pad is named
      {"QUJD RA=", "InvalidByte(4, 32)"},
      {"TWE", "InvalidPadding"},
      {"TQ", "InvalidPadding"},
      {"TQ=", "InvalidPadding"},
      {"TWFu=", "InvalidByte(4, 61)"},
      {"Q", "InvalidLength(1)"},
      {"TWFuQ", "InvalidLength(5)"},
      {"TR==", "InvalidLastSymbol(1, 82)"},
      {"TWF=", "InvalidLastSymbol(2, 70)"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    EXPECT_EQ(r ? std::string(r->begin(), r->end()) : base64_error_debug(r.error()), c.want) << c.text;
  }
  // Wrapped at 76 characters: the first line feed is named.
  std::string wrapped = base64(std::string(120, 'x'));
  wrapped.insert(76, "\n");
  wrapped += "AAA";  // keep the length away from 4k+1
  EXPECT_EQ(base64_error_debug(decode_base64_strict(wrapped).error()), "InvalidByte(76, 10)");
}

TEST(Minisign, TheConfiguredKeyShapeDecodes) {
  const auto key = TestKey::generate();
  // Takes off the outer Base64 layer; the key decoder below receives the two-line file and handles
  // the inner one.
  auto text = decode_base64_text(key.pubkey_text());
  ASSERT_TRUE(text);
  auto decoded = decode_minisign_public_key(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->key_id.begin(), decoded->key_id.end()), key.id);
  // rfind with position 0 can match at the start alone, so this is a prefix test. It also shows
  // that the decoded comment keeps its leading label.
  EXPECT_EQ(decoded->untrusted_comment.rfind("untrusted comment: minisign public key ", 0), 0u);
}

}  // namespace
}  // namespace tessaryn::updater
