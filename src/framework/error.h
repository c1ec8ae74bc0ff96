// Framework errors: a display text (what pages and most logs see) and a debug
// form, carried in std::expected.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tessaryn::fw {

// What went wrong, for callers that act on it; most errors are Other and only
// their text matters.
enum class ErrorKind {
  Other,
  LabelTaken,  // a window build refused because its label is registered already
};

struct Error {
  std::string text;   // display text
  std::string debug;  // debug form; the display text quoted when not given
  ErrorKind kind = ErrorKind::Other;

  static Error make(std::string text, std::string debug = {}, ErrorKind kind = ErrorKind::Other);
};

template <class T = void>
using Result = std::expected<T, Error>;

inline const std::string& error_text(const Error& e) { return e.text; }
inline const std::string& error_debug(const Error& e) { return e.debug; }

inline std::unexpected<Error> fail(std::string text, std::string debug = {}) {
  return std::unexpected(Error::make(std::move(text), std::move(debug)));
}

// Texts the shell relies on.
inline constexpr std::string_view kSendFailedText = "runtime error: failed to send message to the webview";
inline constexpr std::string_view kRecvFailedText = "failed to receive message from webview";
inline constexpr std::string_view kNoHandleText = "the underlying handle is not available";

Error send_failed();  // an operation or closure that cannot reach the main thread
Error recv_failed();  // a query whose reply will never come

// A condition that cannot occur in a correct build. Thrown as FatalError and
// caught at the boundary of the thread, task or callback that raised it: on the
// main thread the process ends with 101 after the message on standard error, in
// a task or thread only that unit of work ends.
struct FatalError {
  std::string message;
};
[[noreturn]] void fatal(std::string message);

// Thrown on a headless desktop when the process is asked to end, so that a test
// sees the exit code; the linux backend ends the process instead. Boundaries
// let it pass on the main thread and end quietly elsewhere.
struct ProcessExit {
  int code;
};

}  // namespace tessaryn::fw
