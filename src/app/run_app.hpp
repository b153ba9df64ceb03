// The program's start: fixes the start-up values, builds the application context,
// configures and builds the window shell and runs its event loop until the program ends.
#pragma once

#include <string>
#include <vector>

namespace mirvale {

// `args` is the process's argument list as main received it, the program's name first.
// Never returns: the process ends with the event loop, at once on a start-up failure, or
// after answering --help or --version (or refusing an unknown option) without starting.
[[noreturn]] void run_app(std::vector<std::string> args);

}  // namespace mirvale
