// How much memory the test program's heap holds in live allocations, for tests that show
// that something keeps nothing of what passed through it.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace mirvale::testing {

// Bytes allocated and not yet freed, by the C library's allocator or, in the sanitizer
// build, by the address sanitizer's (which then owns every allocation).
inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace mirvale::testing
