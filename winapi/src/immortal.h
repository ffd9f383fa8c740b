// Storage for the platform's process-wide tables.
#pragma once

namespace winapi {

// A value made before any code runs and never destroyed: it outlives every
// static destructor that may still use it.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

}  // namespace winapi
