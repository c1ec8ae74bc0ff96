#include "input/game_foreground.h"

#include <array>
#include <string>
#include <string_view>

#include "base/text.h"
#include "framework/error.h"
#include "platform/os.h"

namespace tessaryn::input {
namespace {

// Units of the title buffer, the terminating null included; longer titles are
// tested on their first 511 units only.
constexpr int kTitleBufferUnits = 512;

}  // namespace

bool is_roblox_foreground() {
  const os::HWND window = os::get_foreground_window();
  if (window == 0) return false;

  std::array<char16_t, kTitleBufferUnits> title{};
  const int units = os::get_window_text(window, title.data(), kTitleBufferUnits);
  if (units <= 0) return false;
  if (units > kTitleBufferUnits)
    fw::fatal("GetWindowTextW returned " + std::to_string(units) + " units for a buffer of " +
              std::to_string(kTitleBufferUnits));

  const std::string text = base::utf16_to_utf8_lossy(std::u16string_view(title.data(), static_cast<std::size_t>(units)));
  return base::to_lower_full(text).find("roblox") != std::string::npos;
}

}  // namespace tessaryn::input
