// What the program answers on its own command line before anything else starts: the usage
// and the version, and a refusal of options it does not know. Everything else (a
// ferrolin: link, or nothing) starts the program as usual.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvale {

struct CommandLineAnswer {
  enum class Kind {
    Run,      // start the program with the arguments as they are
    Help,     // the usage on standard output, status 0
    Version,  // the product name and version on standard output, status 0
    Error,    // `error` and the usage on standard error, status 2
  };
  Kind kind = Kind::Run;
  std::string error;  // Error: the one-line complaint, without the program's name
};

// Reads `args` (the program's own argument list, the program's name first). "-h" and
// "--help" ask for the usage, "-V" and "--version" for the version; any other argument
// that starts with "-" (but a lone "-") is an unknown option, unless it follows "--".
// An unknown option anywhere wins over help and version, and help over version.
CommandLineAnswer read_command_line(const std::vector<std::string>& args);

// The usage text, naming the program as `program` (the last part of the path it was
// started with, "mirvale" when there is none). Ends with a line feed.
std::string usage_text(std::string_view program);

// The program's name for messages: the last part of `argv0`, else "mirvale".
std::string program_name(std::string_view argv0);

}  // namespace mirvale
