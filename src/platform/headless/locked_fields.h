// One field of a state that guards itself with its own mutex `mu`, read or
// written under that lock: the fake desktop's and its OS facade's accessors.
#pragma once

#include <mutex>
#include <utility>

namespace tessaryn::headless {

// A copy of the field.
template <class S, class T>
T read_locked(S& state, T S::*field) {
  std::lock_guard lock(state.mu);
  return state.*field;
}

template <class S, class T, class V>
void write_locked(S& state, T S::*field, V&& value) {
  std::lock_guard lock(state.mu);
  state.*field = std::forward<V>(value);
}

}  // namespace tessaryn::headless
