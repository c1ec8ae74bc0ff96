// The page's input settings, as the hotkey poll delivers them about once a
// second: decoded into one settings object, then applied by three steps in
// this order, each acting only on a change since its last success: the
// push-to-talk key, the three overlay toggle keys, the three overlay scales.
// Everything here runs on the main thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "framework/app.h"

namespace tessaryn::input {

// The decoded settings: a JSON object whose members are looked up by exact
// name ("ptt", "mdtKey", "radioKey", "phoneKey", "mdtScale", "radioScale",
// "phoneScale"); other members are ignored.
using HotkeySettings = base::Json;

// The object in one poll answer: the text is trimmed of Unicode white space,
// then parsed, and while a parse yields a JSON string its content is parsed
// in turn, eight parses at most. None when no object comes out.
std::optional<HotkeySettings> decode_hotkey_settings(std::string_view received);

// Decodes one answer and runs the three steps on it; an undecodable answer
// is dropped without a word.
void apply_hotkey_settings(const fw::AppHandle& app, std::string_view received);

// The push-to-talk key as the page stored it, plain or JSON-encoded up to
// eight times over: layers of JSON string encoding removed, white space
// trimmed, one pair of enclosing double quotes dropped.
std::string normalize_ptt_key_text(std::string_view text);

// A key name for a log line: in double quotes, with \" \\ \t \r \n \0 and
// \u{hex} for other control and invisible formatting characters.
std::string quote_key_text(std::string_view text);

struct OverlayToggleKeys {
  std::string mdt;
  std::string radio;
  std::string phone;
  friend bool operator==(const OverlayToggleKeys&, const OverlayToggleKeys&) = default;
};

// The toggle keys a settings object asks for: each member's string, or
// "f5", "f6", "f7" when it is missing or not a string, trimmed. None when all
// three names trim to nothing.
std::optional<OverlayToggleKeys> overlay_toggle_keys_of(const HotkeySettings& settings);

// The steps, in the order apply_hotkey_settings runs them. A failed key sync
// is logged and forgotten, so the next answer tries again.
void apply_ptt_key_setting(const fw::AppHandle& app, const HotkeySettings& settings);
void apply_overlay_toggle_keys_setting(const fw::AppHandle& app, const HotkeySettings& settings);

// Takes `mutex`; a lock that cannot be taken is fatal, the message beginning
// with `name`.
std::unique_lock<std::mutex> lock_named(std::mutex& mutex, std::string_view name);

}  // namespace tessaryn::input
