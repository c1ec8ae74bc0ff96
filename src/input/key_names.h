// Key names as the page stores them ("capslock", "f5", "a", "`") and the
// virtual-key codes the keyboard hook compares against.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaryn::input {

// The virtual-key code of a key name: surrounding Unicode white space is
// trimmed and ASCII letters are folded to lower case first. Gives none for an
// empty or blank name and for every name outside the closed vocabulary; every
// code given lies between 8 and 221, so 0 can mean "no key".
std::optional<std::uint32_t> key_name_to_vk(std::string_view name);

}  // namespace tessaryn::input
