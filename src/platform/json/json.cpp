#include "platform/json/json.hpp"

#include "platform/text/text.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace mirvale::json {

namespace {

constexpr int kPrettyIndent = 2;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// nlohmann's messages start with an internal tag ("[json.exception.parse_error.101] ")
// that means nothing to whoever reads the error.
std::string describe(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (const auto end = text.find("] ");
      !text.empty() && text.front() == '[' && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// What nlohmann lets through that RFC 8259 does not: it skips a UTF-8 byte-order mark
// silently, and it takes a NUL byte for the end of the input, so "1\0junk" would read as
// 1. A NUL byte is never valid JSON text (inside a string it must be escaped).
std::optional<std::string> pre_check(std::string_view text) {
  if (text.starts_with(kBom)) {
    return "parse error at line 1, column 1: a byte-order mark is not allowed";
  }
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, nul);
  const auto line_start = before.rfind('\n');
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": a NUL byte is not allowed";
}

// Builds the document from the parser's events and watches the member names of each
// open object, since the DOM parser overwrites a repeated name without telling.
class UniqueBuilder {
 public:
  // Without a rule a repeated name keeps its last value, as the DOM parser does.
  explicit UniqueBuilder(const DuplicateRule* rule) : rule_(rule) {}

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() { return place(Value(nullptr)) != nullptr; }
  bool boolean(bool b) { return place(Value(b)) != nullptr; }
  bool number_integer(Value::number_integer_t n) { return place(Value(n)) != nullptr; }
  bool number_unsigned(Value::number_unsigned_t n) { return place(Value(n)) != nullptr; }
  bool number_float(Value::number_float_t n, const std::string&) {
    return place(Value(n)) != nullptr;
  }
  bool string(std::string& s) { return place(Value(std::move(s))) != nullptr; }
  bool binary(Value::binary_t&) { return false; }  // never produced by the JSON reader

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (watches(name) && !names_.back().insert(name).second) {
      error_ = "duplicate member name \"" + name + "\"";
      return false;
    }
    member_ = &(*stack_.back())[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = describe(e);
    return false;
  }

 private:
  // Where a finished value goes: the root, the end of the open array, or the member
  // named by the last key. Pointers to open containers stay valid: an array only grows
  // again after its open child has been closed, and map nodes never move.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool open(Value container) {
    stack_.push_back(place(std::move(container)));
    names_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    names_.pop_back();
    return true;
  }

  bool watches(const std::string& name) const {
    if (!rule_) return false;
    if (!rule_->nested && stack_.size() != 1) return false;
    return rule_->names.empty() ||
           std::find(rule_->names.begin(), rule_->names.end(), name) != rule_->names.end();
  }

  const DuplicateRule* rule_;
  Value root_;
  std::vector<Value*> stack_;
  std::vector<std::set<std::string>> names_;  // per open container; empty for arrays
  Value* member_ = nullptr;
  std::string error_;
};

// Passes the parser's events on to `inner` and stops the parse at the first array or object
// that opens deeper than the bound.
template <class Inner>
class DepthLimit {
 public:
  DepthLimit(Inner& inner, std::size_t max_depth) : inner_(inner), max_depth_(max_depth) {}

  bool exceeded() const { return exceeded_; }
  std::string error() const {
    return "arrays and objects nested deeper than " + std::to_string(max_depth_) + " levels";
  }

  bool null() { return inner_.null(); }
  bool boolean(bool b) { return inner_.boolean(b); }
  bool number_integer(Value::number_integer_t n) { return inner_.number_integer(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return inner_.number_unsigned(n); }
  bool number_float(Value::number_float_t n, const std::string& text) { return inner_.number_float(n, text); }
  bool string(std::string& s) { return inner_.string(s); }
  bool binary(Value::binary_t& b) { return inner_.binary(b); }
  bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
  bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
  bool key(std::string& name) { return inner_.key(name); }
  bool end_object() { return close() && inner_.end_object(); }
  bool end_array() { return close() && inner_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::json::exception& e) {
    return inner_.parse_error(at, token, e);
  }

 private:
  bool open() {
    if (depth_ == max_depth_) {
      exceeded_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Inner& inner_;
  const std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool exceeded_ = false;
};

// Long strings. nlohmann's reader gathers each string in a buffer that doubles as it
// grows and then copies it into the document: a string of 80 MiB (a print document) costs
// up to three times its size on top of the text. Texts that hold such strings are read in
// two parts instead: each long string value is decoded here, straight into a string of
// its final size, and the rest of the text, with "" in their places, goes through the
// reader as usual; the decoded strings then take the places of the empty ones.

// Strings from this size on are decoded here (and only texts at least this long can hold
// one).
constexpr std::size_t kLongString = std::size_t{256} << 10;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at `at`, or -1.
long hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// The length of the well-formed UTF-8 sequence at `at` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = at + 2; i < at + length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// The value of a JSON string from the text between its quotation marks, as RFC 8259 reads
// it; nothing when it is not a valid string. The result is allocated once, at most the
// size of the text.
std::optional<std::string> decode_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    // A run of plain printable ASCII goes over in one piece.
    std::size_t run = i;
    while (run < body.size()) {
      const auto c = static_cast<unsigned char>(body[run]);
      if (c < 0x20 || c >= 0x80 || c == '\\' || c == '"') break;
      ++run;
    }
    out.append(body.substr(i, run - i));
    i = run;
    if (i == body.size()) break;
    const auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_length(body, i);
      if (length == 0) return std::nullopt;
      out.append(body.substr(i, length));
      i += length;
      continue;
    }
    if (c != '\\' || i + 1 >= body.size()) return std::nullopt;  // a control character or '"'
    const char escape = body[i + 1];
    i += 2;
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        long cp = hex4(body, i);
        if (cp < 0) return std::nullopt;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
          const long low = hex4(body, i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// A long string value of a text: its place (quotation marks included) and its number
// among the text's string values (member names not counted).
struct LongString {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the closing quotation mark
  std::size_t ordinal = 0;
};

// Finds the long string values by their quotation marks alone: outside strings JSON has
// none, and inside one every quotation mark that does not end it is escaped. Nothing
// when a string does not end, which the reader will report.
std::optional<std::vector<LongString>> find_long_strings(std::string_view text) {
  std::vector<LongString> found;
  std::size_t values = 0;
  for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i)) {
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    ++end;
    std::size_t next = end;
    while (next < text.size() && is_json_space(text[next])) ++next;
    const bool name = next < text.size() && text[next] == ':';
    if (!name) {
      if (end - i - 2 >= kLongString) found.push_back({i, end, values});
      ++values;
    }
    i = end;
  }
  return found;
}

// Passes the reader's events on to `inner`, putting the decoded long strings in the places
// of their empty stand-ins.
template <class Inner>
class PutBack {
 public:
  PutBack(Inner& inner, std::vector<std::pair<std::size_t, std::string>>& strings)
      : inner_(inner), strings_(strings) {}
  bool null() { return inner_.null(); }
  bool boolean(bool b) { return inner_.boolean(b); }
  bool number_integer(Value::number_integer_t n) { return inner_.number_integer(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return inner_.number_unsigned(n); }
  bool number_float(Value::number_float_t n, const std::string& text) { return inner_.number_float(n, text); }
  bool string(std::string& s) {
    if (next_ < strings_.size() && strings_[next_].first == values_) s = std::move(strings_[next_++].second);
    ++values_;
    return inner_.string(s);
  }
  bool binary(Value::binary_t& b) { return inner_.binary(b); }
  bool start_object(std::size_t n) { return inner_.start_object(n); }
  bool start_array(std::size_t n) { return inner_.start_array(n); }
  bool key(std::string& name) { return inner_.key(name); }
  bool end_object() { return inner_.end_object(); }
  bool end_array() { return inner_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::json::exception& e) {
    return inner_.parse_error(at, token, e);
  }

 private:
  Inner& inner_;
  std::vector<std::pair<std::size_t, std::string>>& strings_;
  std::size_t next_ = 0;
  std::size_t values_ = 0;
};

// parse_strict with a depth bound, for a text that may hold long strings: nothing when
// it holds none, or when it is not valid (the reader then says where, in the whole text).
std::optional<std::expected<Value, std::string>> parse_with_long_strings(std::string_view text,
                                                                         std::size_t max_depth) {
  auto found = find_long_strings(text);
  if (!found || found->empty()) return std::nullopt;
  std::vector<std::pair<std::size_t, std::string>> strings;
  std::string rest;
  std::size_t from = 0;
  for (const LongString& token : *found) {
    auto decoded = decode_string(text.substr(token.begin + 1, token.end - token.begin - 2));
    if (!decoded) return std::nullopt;
    strings.emplace_back(token.ordinal, std::move(*decoded));
    rest.append(text.substr(from, token.begin - from)).append("\"\"");
    from = token.end;
  }
  rest.append(text.substr(from));
  UniqueBuilder builder(nullptr);
  PutBack<UniqueBuilder> put_back(builder, strings);
  DepthLimit<PutBack<UniqueBuilder>> limit(put_back, max_depth);
  if (!Value::sax_parse(rest.begin(), rest.end(), &limit, nlohmann::json::input_format_t::json, true, false)) {
    if (limit.exceeded()) return std::unexpected(limit.error());
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace

std::string dump_compact(const Value& v) {
  return dump(v, -1);
}
std::string dump_compact(const Ordered& v) {
  return dump(v, -1);
}
std::string dump_pretty(const Value& v) {
  return dump(v, kPrettyIndent);
}
std::string dump_pretty(const Ordered& v) {
  return dump(v, kPrettyIndent);
}

std::string quote(std::string_view s) {
  return dump_compact(Value(std::string(s)));
}

std::expected<Value, std::string> parse_strict(std::string_view text) {
  if (auto e = pre_check(text)) return std::unexpected(std::move(*e));
  try {
    return Value::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(describe(e));
  }
}

std::expected<Value, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  if (auto e = pre_check(text)) return std::unexpected(std::move(*e));
  if (text.size() >= kLongString) {
    if (auto parsed = parse_with_long_strings(text, max_depth)) return std::move(*parsed);
  }
  try {
    Value value;
    nlohmann::detail::json_sax_dom_parser<Value> builder(value, true);
    DepthLimit<decltype(builder)> limit(builder, max_depth);
    if (!Value::sax_parse(text.begin(), text.end(), &limit, nlohmann::json::input_format_t::json, true, false)) {
      if (limit.exceeded()) return std::unexpected(limit.error());
      return std::unexpected(std::string("parse error"));  // the builder throws its own errors
    }
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(describe(e));
  }
}

std::expected<Value, std::string> parse_strict_unique(std::string_view text,
                                                      const DuplicateRule& rule) {
  if (auto e = pre_check(text)) return std::unexpected(std::move(*e));
  UniqueBuilder builder(&rule);
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(builder.error());
  return builder.take();
}

}  // namespace mirvale::json
