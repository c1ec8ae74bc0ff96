/*
 * Turns one received settings text into a JSON object and passes that same object to each step in
 * turn. The two key steps defined here extract and clean their key names, then hand them to
 * sync_on_change, which skips a value equal to the remembered one, runs the sync without holding a
 * lock, and remembers or forgets the value by the outcome. The scale step keeps its own memory
 * elsewhere. No step reports failure to its caller, so a failed key sync does not keep the later
 * steps from running.
 */
#include "input/hotkey_settings.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "framework/error.h"
#include "input/hook_binding.h"
#include "input/overlay_scale_sync.h"

namespace tessaryn::input {
namespace {

// Parses of one answer (and decoding passes of one key), the first included:
// an object under up to seven layers of string encoding is found.
constexpr int kMaxParses = 8;

std::mutex ptt_mutex;
// Holds the normalized key, not the stored text, so f5 and its JSON-encoded form count as the same
// binding. Empty until the first success and after a failure.
std::optional<std::string> LAST_SYNCED_PTT_KEY;

std::mutex overlay_toggle_mutex;
// Compared as a whole: a change to one name syncs all three again.
std::optional<OverlayToggleKeys> LAST_SYNCED_TOGGLE_KEYS;

// The member's text when it is a JSON string.
const std::string* string_member(const HotkeySettings& settings, const char* name) {
  const auto it = settings.find(name);
  if (it == settings.end() || !it->is_string()) return nullptr;
  // Points into the settings object, so it is valid only while that object lives unchanged.
  return &it->get_ref<const std::string&>();
}

// The part a step shares: sync `value` unless it is what `last` holds; record
// it after a success (logging `success_line` under the lock), forget `last`
// after a failure (logging the error first).
template <class Value, class Sync, class SuccessLine>
void sync_on_change(std::mutex& mutex, std::string_view lock_name, std::optional<Value>& last, const Value& value,
                    Sync&& sync, SuccessLine&& success_line, std::string_view failure_prefix) {
  {
    // The inner block gives the lock back before sync() runs, so the hook work is done without it.
    const auto lock = lock_named(mutex, lock_name);
    // An empty last equals no value, so the first call and the first one after a failure get past
    // this test.
    if (last == value) return;
  }
  const InstallAnswer synced = sync();
  if (synced) {
    const auto lock = lock_named(mutex, lock_name);
    last = value;
    base::eprint(success_line());
    return;
  }
  base::eprint(std::string(failure_prefix) + synced.error());
  const auto lock = lock_named(mutex, lock_name);
  // Forgetting matters for the former value too: if A was synced and B then failed, a return to A
  // must sync again and not be taken for unchanged.
  last.reset();
}

bool is_invisible_format(char32_t cp) {
  return cp == 0x00AD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

// The catch path returns no value, so it relies on fw::fatal not coming back.
std::unique_lock<std::mutex> lock_named(std::mutex& mutex, std::string_view name) {
  try {
    return std::unique_lock(mutex);
  } catch (const std::system_error& e) {
    fw::fatal(std::string(name) + ": " + e.what());
  }
}

std::optional<HotkeySettings> decode_hotkey_settings(std::string_view received) {
  std::string current(base::trim_unicode_whitespace(received));
  for (int parses = 1; parses <= kMaxParses; ++parses) {
    auto value = base::parse_json_strict(current);
    if (!value) return std::nullopt;
    if (value->is_object()) return std::move(*value);
    // A string from the eighth parse is given up, as are numbers, arrays, booleans and null from
    // earlier ones.
    if (!value->is_string() || parses == kMaxParses) return std::nullopt;
    current = std::move(value->get_ref<std::string&>());
  }
  return std::nullopt;
}

std::string normalize_ptt_key_text(std::string_view text) {
  // Wrapping the text first lets one loop serve plain and encoded keys: f5 becomes "f5", the first
  // pass restores f5, and the second stops because f5 is not JSON. That first pass only undoes the
  // wrapping, so the loop removes seven layers of the input; an eighth around a simple name falls
  // to the quote check below.
  std::string current = base::json_string_literal(text);
  for (int pass = 0; pass < kMaxParses; ++pass) {
    const std::string_view trimmed = base::trim_unicode_whitespace(current);
    if (trimmed.empty()) break;
    auto value = base::parse_json_strict(trimmed);
    // A key such as 5 parses as a number, not a string, and so stays the text 5.
    if (!value || !value->is_string()) break;
    current = std::move(value->get_ref<std::string&>());
  }
  const std::string_view trimmed = base::trim_unicode_whitespace(current);
  // Catches quoted text that is not valid JSON, such as a lone backslash between quotes, where the
  // backslash escapes the closing quote. The size test keeps a single quote character from
  // matching as both ends.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
    const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
    if (inner.find('"') == std::string_view::npos) return std::string(inner);
  }
  return std::string(trimmed);
}

std::string quote_key_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    // Moves pos past the code point it reads; the loop header has no step of its own.
    const char32_t cp = base::next_code_point(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control || is_invisible_format(cp)) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string digits;
      // Builds the digits from the lowest up, without leading zeros: U+001B gives 1b, U+200B gives
      // 200b.
      for (char32_t rest = cp; rest != 0 || digits.empty(); rest >>= 4) digits.insert(digits.begin(), kHex[rest & 0xF]);
      out += "\\u{" + digits + "}";
    } else {
      base::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::optional<OverlayToggleKeys> overlay_toggle_keys_of(const HotkeySettings& settings) {
  const auto name = [&](const char* member, std::string_view fallback) {
    // Only a missing or non-string member takes the fallback. An empty string stays empty, so an
    // empty mdtKey with the others missing gives "", "f6", "f7".
    const std::string* text = string_member(settings, member);
    return std::string(base::trim_unicode_whitespace(text ? std::string_view(*text) : fallback));
  };
  OverlayToggleKeys keys{name("mdtKey", "f5"), name("radioKey", "f6"), name("phoneKey", "f7")};
  if (keys.mdt.empty() && keys.radio.empty() && keys.phone.empty()) return std::nullopt;
  return keys;
}

void apply_ptt_key_setting(const fw::AppHandle& app, const HotkeySettings& settings) {
  const std::string* stored = string_member(settings, "ptt");
  // Without a stored string the current binding stays; an empty string does go on to the sync.
  if (stored == nullptr) return;
  const std::string key = normalize_ptt_key_text(*stored);
  sync_on_change(
      ptt_mutex, "ptt mutex", LAST_SYNCED_PTT_KEY, key, [&] { return sync_radio_ptt_key(app, key); },
      [&] {
        return "[tessaryn-desktop] unfocused PTT synced for " + quote_key_text(key) +
               " (keyboard LL hook + mouse LL/raw input when applicable)";
      },
      "[tessaryn-desktop] Windows PTT hook sync failed: ");
}

void apply_overlay_toggle_keys_setting(const fw::AppHandle& app, const HotkeySettings& settings) {
  const auto keys = overlay_toggle_keys_of(settings);
  // Three blank names leave both the bindings and the remembered set as they are.
  if (!keys) return;
  sync_on_change(
      overlay_toggle_mutex, "overlay toggle mutex", LAST_SYNCED_TOGGLE_KEYS, *keys,
      [&] { return sync_overlay_toggle_keys(app, keys->mdt, keys->radio, keys->phone); },
      [&] {
        return "[tessaryn-desktop] overlay toggle keys synced (mdt=" + quote_key_text(keys->mdt) +
               ", radio=" + quote_key_text(keys->radio) + ", phone=" + quote_key_text(keys->phone) + ")";
      },
      "[tessaryn-desktop] overlay toggle hook sync failed: ");
}

void apply_hotkey_settings(const fw::AppHandle& app, std::string_view received) {
  const auto settings = decode_hotkey_settings(received);
  if (!settings) return;
  apply_ptt_key_setting(app, *settings);
  apply_overlay_toggle_keys_setting(app, *settings);
  apply_overlay_scales_setting(app, *settings);
}

}  // namespace tessaryn::input
