// What every fuzz target uses to report a broken property: the message and the input go
// to standard error and the process aborts, which libFuzzer records as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mirvale::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz: %s\n  input:  %.*s\n  detail: %.*s\n", what, int(input.size()), input.data(),
               int(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view input, std::string_view detail = {}) {
  if (!holds) fail(what, input, detail);
}

}  // namespace mirvale::fuzz
