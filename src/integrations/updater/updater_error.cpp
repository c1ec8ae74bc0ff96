/*
 * Builds the update service's errors and turns them into text in two forms. The static makers set
 * a kind and the one payload that kind carries. updater_error_message later gives the sentence the
 * page's commands answer with, and updater_error_debug_text gives the form the update task logs.
 * Both choose by kind and read just that kind's payload, so an error whose kind and payload don't
 * belong together loses its detail without any sign. A new kind therefore needs a maker that fills
 * the right field, an entry in the name table and a case in both text functions.
 */
#include "integrations/updater/updater_error.h"

#include <fmt/format.h>

#include "platform/os.h"

namespace tessaryn::updater {

// The bare enumerator name, which the debug form puts in parentheses, as in
// Minisign(InvalidSignature).
std::string_view minisign_error_name(MinisignError e) {
  switch (e) {
    case MinisignError::InvalidEncoding: return "InvalidEncoding";
    case MinisignError::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
    case MinisignError::UnexpectedKeyId: return "UnexpectedKeyId";
    case MinisignError::InvalidSignature: return "InvalidSignature";
  }
  return "InvalidEncoding";
}

// The sentence for display; updater_error_message passes it on unchanged, so it has to make sense
// with no prefix.
std::string_view minisign_error_message(MinisignError e) {
  switch (e) {
    case MinisignError::InvalidEncoding: return "Invalid encoding in minisign data";
    case MinisignError::UnsupportedAlgorithm: return "This signature algorithm is not supported by this implementation";
    case MinisignError::UnexpectedKeyId: return "The signature was created with a different key than the one provided";
    case MinisignError::InvalidSignature: return "The signature verification failed";
  }
  return {};
}

// The byte is printed as a number, not as a character: a '!' at position 4 gives "Invalid symbol
// 33, offset 4."
std::string base64_error_message(const Base64Error& e) {
  switch (e.kind) {
    case Base64Error::Kind::InvalidByte: return fmt::format("Invalid symbol {}, offset {}.", e.byte, e.offset);
    // For this kind the offset field holds the length of the input, not a position.
    case Base64Error::Kind::InvalidLength: return fmt::format("Invalid input length: {}", e.offset);
    case Base64Error::Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", e.byte, e.offset);
    case Base64Error::Kind::InvalidPadding: return "Invalid padding";
  }
  return {};
}

// The offset comes before the byte here, the reverse of the display text: the same '!' at position
// 4 gives InvalidByte(4, 33).
std::string base64_error_debug(const Base64Error& e) {
  switch (e.kind) {
    case Base64Error::Kind::InvalidByte: return fmt::format("InvalidByte({}, {})", e.offset, e.byte);
    case Base64Error::Kind::InvalidLength: return fmt::format("InvalidLength({})", e.offset);
    case Base64Error::Kind::InvalidLastSymbol: return fmt::format("InvalidLastSymbol({}, {})", e.offset, e.byte);
    case Base64Error::Kind::InvalidPadding: return "InvalidPadding";
  }
  return {};
}

// The views point at string literals, so they stay valid for the whole run. The name is the start
// of every debug text, and all of it for a kind without a payload.
std::string_view updater_error_kind_name(UpdaterErrorKind kind) {
  switch (kind) {
    case UpdaterErrorKind::EmptyEndpoints: return "EmptyEndpoints";
    case UpdaterErrorKind::Io: return "Io";
    case UpdaterErrorKind::Serialization: return "Serialization";
    case UpdaterErrorKind::ReleaseNotFound: return "ReleaseNotFound";
    case UpdaterErrorKind::FailedToDetermineExtractPath: return "FailedToDetermineExtractPath";
    case UpdaterErrorKind::UrlParse: return "UrlParse";
    case UpdaterErrorKind::HttpClient: return "HttpClient";
    case UpdaterErrorKind::TargetNotFound: return "TargetNotFound";
    case UpdaterErrorKind::TargetsNotFound: return "TargetsNotFound";
    case UpdaterErrorKind::Network: return "Network";
    case UpdaterErrorKind::Minisign: return "Minisign";
    case UpdaterErrorKind::Base64: return "Base64";
    case UpdaterErrorKind::SignatureUtf8: return "SignatureUtf8";
    case UpdaterErrorKind::Extract: return "Extract";
    case UpdaterErrorKind::BinaryNotFoundInArchive: return "BinaryNotFoundInArchive";
    case UpdaterErrorKind::InvalidUpdaterFormat: return "InvalidUpdaterFormat";
    case UpdaterErrorKind::InsecureTransportProtocol: return "InsecureTransportProtocol";
  }
  // Reached only by a value that is no enumerator; the switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a kind added without a name.
  return {};
}

// The base of the other makers: every payload field keeps its default, which is enough for kinds
// such as EmptyEndpoints that carry nothing.
UpdaterError UpdaterError::plain(UpdaterErrorKind kind) {
  UpdaterError e;
  e.kind = kind;
  return e;
}

// For the kinds whose texts read the text field: Serialization, TargetNotFound, Network and
// SignatureUtf8. Io, UrlParse, HttpClient and Extract are printed from the inner fields instead
// and need wrapping.
UpdaterError UpdaterError::with_text(UpdaterErrorKind kind, std::string text) {
  UpdaterError e = plain(kind);
  e.text = std::move(text);
  return e;
}

// The keys are kept in the order given, and both text forms list them in that order.
UpdaterError UpdaterError::targets_not_found(std::vector<std::string> keys) {
  UpdaterError e = plain(UpdaterErrorKind::TargetsNotFound);
  e.keys = std::move(keys);
  return e;
}

UpdaterError UpdaterError::from_minisign(MinisignError m) {
  UpdaterError e = plain(UpdaterErrorKind::Minisign);
  e.minisign = m;
  return e;
}

UpdaterError UpdaterError::from_base64(Base64Error b) {
  UpdaterError e = plain(UpdaterErrorKind::Base64);
  e.base64 = b;
  return e;
}

// Both texts are needed, since the display form reads only the message and the debug form only the
// debug text. The latter is inserted without quoting, so it must arrive in its finished form.
UpdaterError UpdaterError::wrapping(UpdaterErrorKind kind, std::string message, std::string debug) {
  UpdaterError e = plain(kind);
  e.inner_message = std::move(message);
  e.inner_debug = std::move(debug);
  return e;
}

std::string debug_quote(std::string_view text) { return os::quote_debug_text(text); }

namespace {

// Writes the keys as a bracketed list with each one quoted: keys a and b give ["a", "b"], and no
// keys give [].
std::string key_list_debug(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(keys[i]);
  }
  return out + "]";
}

}  // namespace

std::string updater_error_message(const UpdaterError& e) {
  switch (e.kind) {
    case UpdaterErrorKind::EmptyEndpoints: return "Updater does not have any endpoints set.";
    case UpdaterErrorKind::Serialization:
    case UpdaterErrorKind::Io:
    case UpdaterErrorKind::UrlParse:
    case UpdaterErrorKind::HttpClient:
    case UpdaterErrorKind::Extract:
      // Serialization is grouped with the wrapping kinds but keeps its message in the text field;
      // the other four show the carried component's own message with nothing added.
      return e.kind == UpdaterErrorKind::Serialization ? e.text : e.inner_message;
    case UpdaterErrorKind::ReleaseNotFound: return "Could not fetch a valid release JSON from the remote";
    case UpdaterErrorKind::FailedToDetermineExtractPath: return "Failed to determine updater package extract path.";
    case UpdaterErrorKind::TargetNotFound:
      return fmt::format("the platform `{}` was not found in the response `platforms` object", e.text);
    // The list stands inside the backticks with its brackets and quotes, so keys a and b read
    // `["a", "b"]`.
    case UpdaterErrorKind::TargetsNotFound:
      return fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                         key_list_debug(e.keys));
    case UpdaterErrorKind::Network: return "`" + e.text + "`";
    case UpdaterErrorKind::Minisign: return std::string(minisign_error_message(e.minisign));
    case UpdaterErrorKind::Base64: return base64_error_message(e.base64);
    case UpdaterErrorKind::SignatureUtf8:
      return fmt::format(
          "the signature {} cannot be decoded; make sure it is valid Base64: it must be the contents of the "
          "signature file that the packaging step writes, as a text",
          e.text);
    case UpdaterErrorKind::BinaryNotFoundInArchive: return "binary for the current target not found in the archive";
    case UpdaterErrorKind::InvalidUpdaterFormat: return "invalid updater binary format";
    case UpdaterErrorKind::InsecureTransportProtocol:
      return "The configured updater endpoint must use a secure protocol like `https`.";
  }
  return {};
}

std::string updater_error_debug_text(const UpdaterError& e) {
  const std::string name(updater_error_kind_name(e.kind));
  switch (e.kind) {
    case UpdaterErrorKind::Serialization:
      // Only the reader's message is carried, not a position, so line and column are always
      // written as 0.
      return name + "(Error(" + debug_quote(e.text) + ", line: 0, column: 0))";
    case UpdaterErrorKind::Io:
    case UpdaterErrorKind::UrlParse:
    case UpdaterErrorKind::HttpClient:
    case UpdaterErrorKind::Extract:
      // Already a debug form, so quoting it again would escape its own quotes.
      return name + "(" + e.inner_debug + ")";
    case UpdaterErrorKind::TargetNotFound:
    case UpdaterErrorKind::Network:
    case UpdaterErrorKind::SignatureUtf8:
      return name + "(" + debug_quote(e.text) + ")";
    case UpdaterErrorKind::TargetsNotFound: return name + "(" + key_list_debug(e.keys) + ")";
    case UpdaterErrorKind::Minisign: return name + "(" + std::string(minisign_error_name(e.minisign)) + ")";
    case UpdaterErrorKind::Base64: return name + "(" + base64_error_debug(e.base64) + ")";
    // The kinds without a payload end here as their bare name. Because this is a default, a new
    // kind that does carry something also lands here, with its detail dropped and no compiler
    // warning, until it gets a case.
    default: return name;
  }
}

}  // namespace tessaryn::updater
