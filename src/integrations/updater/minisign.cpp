/*
 * Decodes minisign key and signature texts and checks downloaded bytes against them with
 * libsodium. The whole check unwraps the key and then the signature from Base64 to text, cuts each
 * text into lines, copies the record lines into fixed-size fields and hands both results to the
 * verification step. That step compares the key ids, verifies the data or its digest, and then
 * verifies the trusted comment. The first stage that fails ends the check with its error.
 * Verification relies on the signature decoder having already checked the trusted comment's
 * prefix.
 */
#include "integrations/updater/minisign.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "base/text.h"

namespace tessaryn::updater {
namespace {

// Gives 0 to 63, or -1 outside the alphabet. '=' also gives -1, so padding has to be handled by
// the caller.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
bool is_symbol(char c) { return symbol_value(c) >= 0; }

Base64Error invalid_byte(std::size_t offset, char c) {
  return Base64Error{Base64Error::Kind::InvalidByte, offset, static_cast<std::uint8_t>(c)};
}

// Lines as minisign files have them: cut after each line feed, one carriage
// return before it dropped, a non-empty last piece kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into `text`, whose buffer must outlive them. Empty lines are kept so that
  // line positions stay fixed: "a\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

template <std::size_t N>
bool decode_exact(std::string_view text, std::vector<std::uint8_t>& out) {
  // `out` is replaced only when exactly N bytes were decoded, which keeps the callers' fixed
  // offsets into it in range.
  auto decoded = decode_base64_strict(text);
  if (!decoded || decoded->size() != N) return false;
  out = std::move(*decoded);
  return true;
}

// A key or signature record starts with its algorithm, "Ed" (plain Ed25519)
// or "ED" (Ed25519 over the BLAKE2b hash), then the 8-byte key id.
bool known_algorithm(const std::vector<std::uint8_t>& record) {
  return record[0] == 0x45 && (record[1] == 0x64 || record[1] == 0x44);
}
void copy_record_head(const std::vector<std::uint8_t>& record, std::array<std::uint8_t, 2>& algorithm,
                      std::array<std::uint8_t, 8>& key_id) {
  std::copy_n(record.begin(), 2, algorithm.begin());
  std::copy_n(record.begin() + 2, 8, key_id.begin());
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result
  // counts as failure. The static keeps the first outcome.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool ed25519_verify(std::span<const std::uint8_t> message, const std::array<std::uint8_t, 64>& sig,
                    const std::array<std::uint8_t, 32>& key) {
  if (!sodium_ready()) return false;
  return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

}  // namespace

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64_strict(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return std::vector<std::uint8_t>{};
  // One stray character after complete groups, such as a trailing line feed, is reported ahead of
  // any fault earlier in the text.
  if (n % 4 == 1 && !is_symbol(text.back()) && text.back() != '=') return std::unexpected(invalid_byte(n - 1, text.back()));
  // Start of the last group, which may be short: lengths 6 and 8 both give 4. Since '=' is not a
  // symbol, the loop below rejects padding before this point.
  const std::size_t last_start = n % 4 == 0 ? n - 4 : n - n % 4;
  for (std::size_t i = 0; i < last_start; ++i)
    if (!is_symbol(text[i])) return std::unexpected(invalid_byte(i, text[i]));

  std::size_t symbols = 0, pads = 0, first_pad = 0;
  for (std::size_t i = last_start; i < n; ++i) {
    const char c = text[i];
    if (c == '=') {
      // The first two characters of a group must be symbols, because even one byte needs more than
      // six bits.
      if (i - last_start < 2) return std::unexpected(invalid_byte(i, c));
      if (pads++ == 0) first_pad = i;
    } else if (is_symbol(c)) {
      // The misplaced pad is blamed, not the symbol after it: "QQ=Q" reports offset 2.
      if (pads > 0) return std::unexpected(invalid_byte(first_pad, '='));
      ++symbols;
    } else {
      return std::unexpected(invalid_byte(i, c));
    }
  }
  if (symbols == 1 && pads == 0) return std::unexpected(Base64Error{Base64Error::Kind::InvalidLength, n, 0});
  // "QQ" and "QQ=" are refused here, so past this line the length is a multiple of four.
  if (symbols + pads != 4) return std::unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});

  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  const std::size_t end = last_start + symbols;
  // For "QQ==" both symbols are 16, so `acc` reaches 1040 with 12 bits. Shifting right by 4 yields
  // the byte 65, and four zero bits are left over.
  for (std::size_t i = 0; i < end; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be zero. "QR==" would give the same byte 65 but leaves 1 behind, so it is
  // refused and two texts cannot stand for the same bytes.
  if (acc != 0) {
    const std::size_t last = end - 1;
    return std::unexpected(
        Base64Error{Base64Error::Kind::InvalidLastSymbol, last, static_cast<std::uint8_t>(text[last])});
  }
  return out;
}

std::expected<std::string, UpdaterError> decode_base64_text(std::string_view text) {
  auto bytes = decode_base64_strict(text);
  if (!bytes) return std::unexpected(UpdaterError::from_base64(bytes.error()));
  std::string decoded(bytes->begin(), bytes->end());
  // If the lossy conversion changes anything, the bytes were not valid UTF-8. The error carries
  // the Base64 input, not the undecodable bytes.
  if (base::utf8_lossy(decoded) != decoded)
    return std::unexpected(UpdaterError::with_text(UpdaterErrorKind::SignatureUtf8, std::string(text)));
  return decoded;
}

std::expected<MinisignPublicKey, MinisignError> decode_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) return std::unexpected(MinisignError::InvalidEncoding);
  std::vector<std::uint8_t> record;
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offset 10
  // below.
  if (!decode_exact<42>(lines[1], record)) return std::unexpected(MinisignError::InvalidEncoding);
  if (!known_algorithm(record)) return std::unexpected(MinisignError::UnsupportedAlgorithm);
  MinisignPublicKey key;
  key.untrusted_comment = std::string(lines[0]);
  copy_record_head(record, key.algorithm, key.key_id);
  std::copy_n(record.begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<MinisignSignature, MinisignError> decode_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  std::vector<std::uint8_t> record, global;
  // 74 bytes are the same 10-byte head and a 64-byte signature.
  if (lines.size() < 2 || !decode_exact<74>(lines[1], record)) return std::unexpected(MinisignError::InvalidEncoding);
  if (lines.size() < 4) return std::unexpected(MinisignError::InvalidEncoding);
  auto global_decoded = decode_base64_strict(lines[3]);
  if (!global_decoded || global_decoded->size() != 64 || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(MinisignError::InvalidEncoding);
  global = std::move(*global_decoded);
  // Checked after both Base64 lines and the prefix, so a malformed text is InvalidEncoding even if
  // its algorithm is unknown too.
  if (!known_algorithm(record)) return std::unexpected(MinisignError::UnsupportedAlgorithm);
  MinisignSignature sig;
  sig.untrusted_comment = std::string(lines[0]);
  copy_record_head(record, sig.algorithm, sig.key_id);
  std::copy_n(record.begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment_line = std::string(lines[2]);
  std::copy_n(global.begin(), 64, sig.global_signature.begin());
  sig.prehashed = record[1] == 0x44;
  return sig;
}

std::expected<void, MinisignError> verify_minisign_signature(const MinisignPublicKey& key,
                                                             std::span<const std::uint8_t> data,
                                                             const MinisignSignature& signature) {
  if (key.key_id != signature.key_id) return std::unexpected(MinisignError::UnexpectedKeyId);
  if (!sodium_ready()) return std::unexpected(MinisignError::InvalidSignature);
  // Declared outside the branch because `message` may still point into it when the signature is
  // verified.
  std::array<std::uint8_t, 64> digest{};
  std::span<const std::uint8_t> message = data;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  if (!ed25519_verify(message, signature.signature, key.public_key))
    return std::unexpected(MinisignError::InvalidSignature);
  // The line must begin with the prefix, as the decoder ensures; substr throws std::out_of_range
  // on a shorter one.
  const std::string_view comment = std::string_view(signature.trusted_comment_line).substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this very signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (!ed25519_verify(global_message, signature.global_signature, key.public_key))
    return std::unexpected(MinisignError::InvalidSignature);
  return {};
}

std::expected<void, UpdaterError> verify_update_signature(std::span<const std::uint8_t> data,
                                                          std::string_view signature_text,
                                                          std::string_view pubkey_text) {
  // The key is decoded first, so its fault is reported even when the signature is bad too. An
  // empty key text decodes to no lines and ends as InvalidEncoding.
  auto key_text = decode_base64_text(pubkey_text);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = decode_minisign_public_key(*key_text);
  if (!key) return std::unexpected(UpdaterError::from_minisign(key.error()));
  auto sig_text = decode_base64_text(signature_text);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = decode_minisign_signature(*sig_text);
  if (!sig) return std::unexpected(UpdaterError::from_minisign(sig.error()));
  if (auto ok = verify_minisign_signature(*key, data, *sig); !ok)
    return std::unexpected(UpdaterError::from_minisign(ok.error()));
  return {};
}

}  // namespace tessaryn::updater
