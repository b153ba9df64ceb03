// The arguments of one IPC call, looked up by key, with the error texts pages receive
// when an argument is missing or of the wrong type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace mirvale {

// How deep a page's arguments may nest (the argument object itself is the first level). No
// command needs more than a few levels; a deeper text fails every keyed argument before
// any value is built, since copying or writing a value recurses once per level.
inline constexpr std::size_t kMaxArgsDepth = 64;

class CommandArgs {
 public:
  // `args_json` is the page's argument object as JSON text. A text that does not parse, or
  // nests deeper than kMaxArgsDepth, fails every keyed argument with the reader's
  // description; any other value than an object has no members.
  CommandArgs(std::string_view command, std::string_view args_json);

  // The member must be a JSON string.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // Like text(), but moves the text out instead of copying it: for an argument that may
  // be tens of megabytes (print_html's document). Leaves an empty text behind.
  std::expected<std::string, std::string> take_text(std::string_view key);
  // The member must be a JSON integer that fits a signed 64-bit number.
  std::expected<std::int64_t, std::string> int64(std::string_view key) const;
  // The member must be present; any JSON value, null included.
  std::expected<json::Value, std::string> any(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  std::expected<const json::Value*, std::string> member(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string command_;
  std::expected<json::Value, std::string> payload_;
};

}  // namespace mirvale
