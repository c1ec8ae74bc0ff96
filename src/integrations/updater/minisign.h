// Verification of minisign signatures over a downloaded installer: the
// Base64-wrapped key and signature files, Ed25519 over the data or its
// BLAKE2b-512 digest, and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/updater/updater_error.h"

namespace tessaryn::updater {

struct MinisignPublicKey {
  std::string untrusted_comment;
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  std::string untrusted_comment;
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment_line;  // with its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
  bool prehashed = false;
};

// Strict Base64 (RFC 4648 alphabet, pad required, no white space, zero pad
// bits); faults are reported in a fixed order.
std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64_strict(std::string_view text);

// The outer layer: Base64, then the bytes as UTF-8 text.
std::expected<std::string, UpdaterError> decode_base64_text(std::string_view text);
std::expected<MinisignPublicKey, MinisignError> decode_minisign_public_key(std::string_view text);
std::expected<MinisignSignature, MinisignError> decode_minisign_signature(std::string_view text);
std::expected<void, MinisignError> verify_minisign_signature(const MinisignPublicKey& key,
                                                             std::span<const std::uint8_t> data,
                                                             const MinisignSignature& signature);

// The whole check of a download against the release's signature text and
// the configured public-key text. An empty key text never verifies.
std::expected<void, UpdaterError> verify_update_signature(std::span<const std::uint8_t> data,
                                                          std::string_view signature_text,
                                                          std::string_view pubkey_text);

}  // namespace tessaryn::updater
