// The one error type of the update service, with its display text and the
// debug form the update task logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::updater {

// Faults of the minisign texts and checks.
enum class MinisignError { InvalidEncoding, UnsupportedAlgorithm, UnexpectedKeyId, InvalidSignature };
std::string_view minisign_error_name(MinisignError e);
std::string_view minisign_error_message(MinisignError e);

// Faults of the strict Base64 decoder; offsets count bytes of the text from 0.
struct Base64Error {
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol; the length for InvalidLength
  std::uint8_t byte = 0;   // InvalidByte, InvalidLastSymbol
  bool operator==(const Base64Error&) const = default;
};
std::string base64_error_message(const Base64Error& e);
std::string base64_error_debug(const Base64Error& e);

enum class UpdaterErrorKind {
  EmptyEndpoints,
  Io,
  Serialization,
  ReleaseNotFound,
  FailedToDetermineExtractPath,
  UrlParse,
  HttpClient,
  TargetNotFound,
  TargetsNotFound,
  Network,
  Minisign,
  Base64,
  SignatureUtf8,
  Extract,
  BinaryNotFoundInArchive,
  InvalidUpdaterFormat,
  InsecureTransportProtocol,
};
std::string_view updater_error_kind_name(UpdaterErrorKind kind);

struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::ReleaseNotFound;
  // TargetNotFound: the key; Network, SignatureUtf8: the carried text;
  // Serialization: the reader's message.
  std::string text;
  std::vector<std::string> keys;  // TargetsNotFound
  MinisignError minisign = MinisignError::InvalidEncoding;
  Base64Error base64;
  // Io, UrlParse, HttpClient, Extract: the carried component error's
  // display text and debug form.
  std::string inner_message;
  std::string inner_debug;

  static UpdaterError plain(UpdaterErrorKind kind);
  static UpdaterError with_text(UpdaterErrorKind kind, std::string text);
  static UpdaterError targets_not_found(std::vector<std::string> keys);
  static UpdaterError from_minisign(MinisignError e);
  static UpdaterError from_base64(Base64Error e);
  // A kind that carries another component's error.
  static UpdaterError wrapping(UpdaterErrorKind kind, std::string message, std::string debug);
};

// The display text.
std::string updater_error_message(const UpdaterError& e);
// The debug form: the kind's name, then the carried value's debug form in
// parentheses when there is one.
std::string updater_error_debug_text(const UpdaterError& e);

// A text in double quotes, with '"' and '\' escaped and control characters
// written as escapes.
std::string debug_quote(std::string_view text);

}  // namespace tessaryn::updater
