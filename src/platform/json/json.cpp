#include "platform/json/json.hpp"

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
  explicit UniqueBuilder(const DuplicateRule& rule) : rule_(rule) {}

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
    if (!rule_.nested && stack_.size() != 1) return false;
    return rule_.names.empty() ||
           std::find(rule_.names.begin(), rule_.names.end(), name) != rule_.names.end();
  }

  const DuplicateRule& rule_;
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
  UniqueBuilder builder(rule);
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(builder.error());
  return builder.take();
}

}  // namespace mirvale::json
