// The headless desktop on Windows runs on the system's OS facade, but for the
// message box: a box is kept in the desktop's record, never shown, as no one
// would close it.
#include "platform/os.h"

#include <cstdint>

#include "platform/headless/desktop_state.h"

namespace tessaryn::os {

int message_box(HWND, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  headless::record_message_box(from_wide_lossy(text ? text : u""), from_wide_lossy(caption ? caption : u""), type);
  return IDOK;
}

}  // namespace tessaryn::os
