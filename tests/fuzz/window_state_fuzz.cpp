// libFuzzer target of the window-state file's reader. A damaged file never stops the start:
// the reader answers without throwing, and what it answers, written and read back, is the
// same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/gtk/window_state.hpp"

namespace ws = mirvale::shell::gtk;
using mirvale::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ws::SavedWindowStates states = ws::parse_window_states(input);
  const std::string written = ws::serialize_window_states(states);
  const std::string again = ws::serialize_window_states(ws::parse_window_states(written));
  check(again == written, "the written states read differently", input, written + "  ->  " + again);
  return 0;
}
