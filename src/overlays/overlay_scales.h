// The overlay scales, in thousandths. Written only by the page's scale setting
// (on the main thread), read by the overlay builders on any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessaryn::overlays {

inline std::atomic<std::uint32_t> MDT_DEVICE_SCALE_PERMILLE{1000};
inline std::atomic<std::uint32_t> RADIO_SCALE_PERMILLE{1000};
inline std::atomic<std::uint32_t> PHONE_SCALE_PERMILLE{1000};

}  // namespace tessaryn::overlays
