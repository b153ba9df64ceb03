// The security origin the web engine gives the top document at a URL, as the web process
// reports it with each IPC call: the tuple of an http(s) URL, the scheme, host and port of
// the program's own schemes, "null" for everything else.
#pragma once

#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace mirvale::testing {

inline std::string engine_origin(std::string_view page_url) {
  auto url = url::parse(page_url);
  if (!url) return "null";
  if (url->scheme_view() == "mvapp" || url->scheme_view() == "mvprint")
    return url->scheme() + "://" + url->host_and_port();
  return url->origin();
}

}  // namespace mirvale::testing
