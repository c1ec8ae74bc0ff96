// Test keys and minisign texts made with libsodium, in the two-layer Base64
// form the update service is given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace tessaryn::testing {

// Builds minisign keys and signatures with libsodium, so that tests can make valid texts and then
// damage them. TestKey::generate comes first: it initialises libsodium and fills the key pair that
// the other methods read. signature_file signs the data or its digest, then signs that signature
// together with the trusted comment; signature_text and pubkey_text wrap the finished files in the
// outer Base64 layer.
inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

struct TestKey {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  std::string id;  // 8 bytes

  // With the default id, two generated keys differ but share their id, which lets a test separate
  // a wrong key from a wrong id.
  static TestKey generate(std::string_view key_id = "\x01\x02\x03\x04\x05\x06\x07\x08") {
    if (sodium_init() < 0) std::abort();
    TestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    k.id = std::string(key_id);
    return k;
  }

  // The decoded public-key file.
  std::string public_key_file() const {
    std::string hex;
    // The id is printed from its last byte to its first: the default id reads 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) hex += fmt::format("{:02X}", static_cast<unsigned char>(*it));
    // The encoded record is 2 + 8 + 32 = 42 bytes: algorithm, id, public key.
    return "untrusted comment: minisign public key " + hex + "\n" +
           base64("Ed" + id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size())) + "\n";
  }
  // The configuration's key text.
  std::string pubkey_text() const { return base64(public_key_file()); }

  std::string sign_raw(std::string_view message) const {
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
};

struct SignOptions {
  bool prehashed = true;
  std::string trusted = "timestamp:1700000000\tfile:setup.exe";
  std::string line_end = "\n";
  std::string algorithm;  // overrides "ED"/"Ed" when set
};

// The decoded signature file for `data`.
inline std::string signature_file(const TestKey& key, std::string_view data, const SignOptions& o = {}) {
  std::string message(data);
  if (o.prehashed) {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  const std::string sig = key.sign_raw(message);
  // Covers the raw 64 signature bytes followed by the comment text, so a change to either one
  // breaks it.
  const std::string global = key.sign_raw(sig + o.trusted);
  // An override changes the label alone; what was signed still follows prehashed.
  const std::string alg = o.algorithm.empty() ? (o.prehashed ? "ED" : "Ed") : o.algorithm;
  // The signature record is 2 + 8 + 64 = 74 bytes, so the signature starts at offset 10.
  return "untrusted comment: signature from minisign secret key" + o.line_end + base64(alg + key.id + sig) + o.line_end +
         "trusted comment: " + o.trusted + o.line_end + base64(global) + o.line_end;
}

inline std::string signature_text(const TestKey& key, std::string_view data, const SignOptions& o = {}) {
  return base64(signature_file(key, data, o));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace tessaryn::testing
