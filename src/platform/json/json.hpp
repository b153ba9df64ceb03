// The program's JSON conventions on top of nlohmann::json.
//
// Two object flavours: `Value` (nlohmann::json) keeps its members in a std::map, so its
// text lists the keys in byte order, which is what the answers built as maps promise;
// `Ordered` (nlohmann::ordered_json) keeps the order of insertion, for the answers and
// files whose field order is fixed.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirvale::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Compact text: no blanks, no line breaks. Strings are escaped the standard way: quotation
// mark and backslash with a backslash, U+0008/9/A/C/D as \b \t \n \f \r, the other
// controls as \u00xx in lower case, everything else ("/" and non-ASCII) as it stands.
// Never throws: a string that is not valid UTF-8 is written with U+FFFD in place of each
// bad sequence rather than tearing down a caller that sits under a C callback.
std::string dump_compact(const Value& v);
std::string dump_compact(const Ordered& v);

// Pretty text: two-space indent, ": " between name and value, line feeds only, no line
// feed after the last bracket; empty arrays and objects stay "[]" and "{}".
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Ordered& v);

// The JSON string literal of a text, quotation marks included (same escaping as above).
std::string quote(std::string_view s);

// Exactly one RFC 8259 value, with only JSON white space (space, tab, line feed, carriage
// return) around it. Rejects a byte-order mark, comments, trailing commas and text that
// is not valid UTF-8 inside strings. The error is the reader's description.
std::expected<Value, std::string> parse_strict(std::string_view text);

// parse_strict that also fails when arrays and objects nest deeper than `max_depth` levels
// ("[]" is one level, "[[]]" two), before any value is built. Copying, comparing and
// writing a Value recurse once per level, so text from a page is read with a bound.
std::expected<Value, std::string> parse_strict(std::string_view text, std::size_t max_depth);

// Which repeated member names make a text an error in parse_strict_unique.
struct DuplicateRule {
  std::vector<std::string> names;  // the names that must not repeat; empty: every name
  bool nested = true;              // false: only the members of the top-level object
};

// parse_strict that also fails when an object holds a member name of `rule` twice (names
// compared after unescaping). Repeats that the rule lets through keep the last value.
std::expected<Value, std::string> parse_strict_unique(std::string_view text,
                                                      const DuplicateRule& rule = {});

}  // namespace mirvale::json
