// A variable back to the value a load of the module gives it, for the parts' state resets
// (firmware/bringup/fresh_state.h). Records of atomics and locks cannot be assigned, so the
// object is built anew in place.
#pragma once

#include <cstddef>
#include <memory>

template <class T>
void reset_to_initial(T& v) {
  std::destroy_at(&v);
  std::construct_at(&v);
}

template <class T, std::size_t N>
void reset_to_initial(T (&a)[N]) {
  for (T& e : a) reset_to_initial(e);
}

template <class T, class... Rest>
void reset_to_initial(T& first, Rest&... rest) {
  reset_to_initial(first);
  reset_to_initial(rest...);
}
