/*
 * Builds the errors that travel in Result and throws the one failure that unwinds to a boundary
 * instead.
 */
#include "framework/error.h"

namespace tessaryn::fw {

Error Error::make(std::string text, std::string debug, ErrorKind kind) {
  // Must precede the move of text below; inner quotes are not escaped.
  if (debug.empty()) debug = "\"" + text + "\"";
  return Error{std::move(text), std::move(debug), kind};
}

Error send_failed() { return Error::make(std::string(kSendFailedText), "Runtime(FailedToSendMessage)"); }
Error recv_failed() { return Error::make(std::string(kRecvFailedText), "FailedToReceiveMessage"); }

[[noreturn]] void fatal(std::string message) { throw FatalError{std::move(message)}; }

}  // namespace tessaryn::fw
