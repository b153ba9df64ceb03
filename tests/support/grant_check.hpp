// The grant check of a call from the top document at a URL, as the shell makes it.
#pragma once

#include <string>
#include <string_view>

#include "context/grants.hpp"
#include "support/engine_origin.hpp"

namespace mirvale::testing {

inline std::expected<void, std::string> check_top(const context::GrantSet& grants, std::string_view command,
                                                  std::string_view window, std::string_view page_url) {
  const std::string origin = engine_origin(page_url);
  return context::check_command(grants, command, window, context::CallingDocument{page_url, origin, true});
}

}  // namespace mirvale::testing
