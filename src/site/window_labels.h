// The labels of the windows that the shared rules and scripts single out.
#pragma once

#include <string_view>

namespace tessaryn::site {

inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace tessaryn::site
