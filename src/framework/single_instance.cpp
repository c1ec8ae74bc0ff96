/*
 * Carries a later copy's arguments and working directory to the running one as JSON, over the OS
 * layer's endpoint. start_single_instance encodes this copy's own message up front, so that the OS
 * layer can hand it over if a running copy answers; a body that arrives while listening is decoded
 * before the callback sees it. Errors of the OS layer are rewrapped as the framework's own.
 */
#include "framework/single_instance.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tessaryn::fw::detail {
namespace {

// {"args":[...],"cwd":"..."} nests two levels.
constexpr base::JsonLimits kHandOffJsonLimits{.max_depth = 2, .max_bytes = kMaxHandOffBody};

}  // namespace

std::string encode_hand_off_body(const HandOff& message) {
  // dump would throw on bytes that are not valid UTF-8; with replace they become U+FFFD, so such
  // an argument arrives altered instead of stopping the hand-off.
  return nlohmann::json{{"args", message.args}, {"cwd", message.cwd}}.dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace);
}

Result<HandOff> decode_hand_off_body(std::string_view body) {
  auto j = base::parse_json_strict(body, kHandOffJsonLimits);
  if (!j || !j->is_object()) return fail("hand-off message is not a JSON object");
  auto args = j->find("args");
  auto cwd = j->find("cwd");
  if (args == j->end() || !args->is_array() || cwd == j->end() || !cwd->is_string())
    return fail("hand-off message lacks its arguments or working directory");
  HandOff out;
  out.args.reserve(args->size());
  for (auto& a : *args) {
    if (!a.is_string()) return fail("hand-off argument is not a string");
    out.args.push_back(std::move(a.get_ref<std::string&>()));
  }
  out.cwd = std::move(cwd->get_ref<std::string&>());
  return out;
}

Result<bool> send_hand_off(const std::filesystem::path& endpoint, const HandOff& message,
                           std::chrono::milliseconds deadline) {
  auto sent = os::send_hand_off(endpoint, encode_hand_off_body(message), deadline);
  if (!sent) return fail(std::move(sent.error()));
  return *sent;
}

Result<SingleInstanceStart> start_single_instance(const std::filesystem::path& endpoint, const HandOff& own,
                                                  HandOffCallback on_message) {
  auto started = os::SingleInstanceListener::start(
      endpoint, encode_hand_off_body(own), [on_message = std::move(on_message)](std::string_view body) {
        auto message = decode_hand_off_body(body);
        return message && on_message(std::move(*message));
      });
  if (!started) return fail(std::move(started.error()));
  SingleInstanceStart out{std::move(started->listener), {}};
  // A hand-off that failed is reported inside a successful result; the outer error means that the
  // start itself failed.
  if (!started->hand_off) out.hand_off = fail(std::move(started->hand_off.error()));
  return out;
}

}  // namespace tessaryn::fw::detail
