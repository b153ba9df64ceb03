#include "platform/json/member_scan.hpp"

#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace mirvale::json {

namespace {

// Enough significant digits to round any decimal text to the nearest double exactly (the
// longest a double's halfway point needs is 767), with one more digit standing for the
// rest when it is not all zeros.
constexpr std::size_t kMaxSignificantDigits = 800;
// Counts of digits and exponents stop growing here: far beyond any finite double, and far
// from the integer's limits.
constexpr std::int64_t kCountLimit = 1'000'000'000'000'000;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::int64_t grown(std::int64_t count, std::int64_t times, std::int64_t plus) {
  return count >= kCountLimit ? count : count * times + plus;
}

}  // namespace

TopLevelStringMember::TopLevelStringMember(std::string_view name, std::size_t max_chars, std::size_t max_depth)
    : name_(name), max_chars_(max_chars), max_depth_(max_depth) {}

void TopLevelStringMember::feed(std::string_view piece) {
  const auto* at = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* end = at + piece.size();
  while (at < end && !failed_) {
    // The bulk of a large text is the inside of strings nobody needs: plain ASCII there is
    // passed over without the step machine.
    if (token_ == Token::string && use_ == Use::none && escape_ == 0 && low_step_ == 0 && utf8_left_ == 0) {
      while (at < end && *at >= 0x20 && *at < 0x80 && *at != '"' && *at != '\\') ++at;
      if (at == end) break;
    }
    if (!step(*at++)) failed_ = true;
  }
}

std::optional<std::string> TopLevelStringMember::finish() {
  if (!failed_ && token_ == Token::number) failed_ = !number_done();
  if (failed_ || too_deep_ || token_ != Token::none || expect_ != Expect::end) return std::nullopt;
  return std::move(found_);
}

bool TopLevelStringMember::step(unsigned char c) {
  switch (token_) {
    case Token::string:
      return string_byte(c);
    case Token::literal:
      if (c != static_cast<unsigned char>(literal_[literal_at_])) return false;
      if (++literal_at_ < literal_.size()) return true;
      token_ = Token::none;
      return value_done();
    case Token::number: {
      bool consumed = false;
      if (!number_byte(c, consumed)) return false;
      if (consumed) return true;
      if (!number_done()) return false;
      break;  // the byte after the number is read below
    }
    case Token::none:
      break;
  }
  if (is_blank(c)) return true;
  switch (expect_) {
    case Expect::value:
      return start_value(c);
    case Expect::value_or_close:
      return c == ']' ? close(false) : start_value(c);
    case Expect::key_or_close:
      if (c == '}') return close(true);
      [[fallthrough]];
    case Expect::key:
      if (c != '"') return false;
      token_ = Token::string;
      key_ = true;
      use_ = open_.size() == 1 ? Use::key : Use::none;
      decoded_.clear();
      return true;
    case Expect::colon:
      if (c != ':') return false;
      expect_ = Expect::value;
      return true;
    case Expect::comma_or_close:
      if (c == ',') {
        expect_ = open_.back() ? Expect::key : Expect::value;
        return true;
      }
      if (c == '}' || c == ']') return close(c == '}');
      return false;
    case Expect::end:
      return false;
  }
  return false;
}

bool TopLevelStringMember::start_value(unsigned char c) {
  // The member's value is this one, whatever it turns out to be; what it holds is not.
  const bool member = std::exchange(at_member_, false);
  switch (c) {
    case '"':
      token_ = Token::string;
      key_ = false;
      use_ = member ? Use::target : Use::none;
      decoded_.clear();
      decoded_chars_ = 0;
      return true;
    case '{':
    case '[':
      if (open_.size() >= max_depth_) {
        too_deep_ = true;
        return false;
      }
      open_.push_back(c == '{');
      expect_ = c == '{' ? Expect::key_or_close : Expect::value_or_close;
      return true;
    case 't':
    case 'f':
    case 'n':
      token_ = Token::literal;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal_at_ = 1;
      return true;
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return false;
  token_ = Token::number;
  negative_ = c == '-';
  float_ = false;
  negative_exponent_ = false;
  int_digits_ = 0;
  fraction_zeros_ = 0;
  exponent_ = 0;
  significant_.clear();
  sticky_ = false;
  if (c == '-') {
    num_ = Num::minus;
  } else if (c == '0') {
    num_ = Num::zero;
  } else {
    num_ = Num::integer;
    int_digits_ = 1;
    significant_digit(c);
  }
  return true;
}

bool TopLevelStringMember::value_done() {
  expect_ = open_.empty() ? Expect::end : Expect::comma_or_close;
  return true;
}

bool TopLevelStringMember::close(bool object) {
  if (open_.empty() || open_.back() != object) return false;
  open_.pop_back();
  return value_done();
}

bool TopLevelStringMember::string_byte(unsigned char c) {
  if (escape_ != 0 || low_step_ != 0) return escape_byte(c);
  if (utf8_left_ != 0) {
    if (c < utf8_min_ || c > utf8_max_) return false;
    utf8_char_ = (utf8_char_ << 6) | (c & 0x3F);
    utf8_min_ = 0x80;
    utf8_max_ = 0xBF;
    if (--utf8_left_ == 0) put_char(utf8_char_);
    return true;
  }
  if (c == '"') {
    token_ = Token::none;
    return string_done();
  }
  if (c == '\\') {
    escape_ = 1;
    return true;
  }
  if (c < 0x20) return false;
  if (c < 0x80) {
    put_char(c);
    return true;
  }
  // The first byte of a character of two to four bytes: well-formed UTF-8 only (no
  // overlong forms, no surrogates, nothing above U+10FFFF).
  if (c >= 0xC2 && c <= 0xDF) {
    utf8_left_ = 1;
    utf8_char_ = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    utf8_left_ = 2;
    utf8_char_ = c & 0x0F;
    if (c == 0xE0) utf8_min_ = 0xA0;
    if (c == 0xED) utf8_max_ = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    utf8_left_ = 3;
    utf8_char_ = c & 0x07;
    if (c == 0xF0) utf8_min_ = 0x90;
    if (c == 0xF4) utf8_max_ = 0x8F;
  } else {
    return false;
  }
  return true;
}

bool TopLevelStringMember::escape_byte(unsigned char c) {
  // A high surrogate must be followed at once by "\u" and a low one.
  if (low_step_ == 1) {
    if (c != '\\') return false;
    low_step_ = 2;
    return true;
  }
  if (low_step_ == 2) {
    if (c != 'u') return false;
    low_step_ = 3;
    escape_ = 2;
    unit_ = 0;
    return true;
  }
  if (escape_ == 1) {
    escape_ = 0;
    switch (c) {
      case '"': put_char(U'"'); return true;
      case '\\': put_char(U'\\'); return true;
      case '/': put_char(U'/'); return true;
      case 'b': put_char(U'\b'); return true;
      case 'f': put_char(U'\f'); return true;
      case 'n': put_char(U'\n'); return true;
      case 'r': put_char(U'\r'); return true;
      case 't': put_char(U'\t'); return true;
      case 'u':
        escape_ = 2;
        unit_ = 0;
        return true;
      default:
        return false;
    }
  }
  const int digit = hex_value(c);
  if (digit < 0) return false;
  unit_ = unit_ * 16 + static_cast<char32_t>(digit);
  if (++escape_ < 6) return true;
  escape_ = 0;
  if (low_step_ == 3) {
    low_step_ = 0;
    if (unit_ < 0xDC00 || unit_ > 0xDFFF) return false;
    put_char(0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00));
    high_ = 0;
    return true;
  }
  if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
    high_ = unit_;
    low_step_ = 1;
    return true;
  }
  if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) return false;
  put_char(unit_);
  return true;
}

void TopLevelStringMember::put_char(char32_t c) {
  switch (use_) {
    case Use::none:
      return;
    case Use::key:
      // One byte more than the name is enough to tell that it is not the name.
      if (decoded_.size() <= name_.size()) text::append_utf8(decoded_, c);
      return;
    case Use::target:
      if (decoded_chars_ == max_chars_) return;
      text::append_utf8(decoded_, c);
      ++decoded_chars_;
      return;
  }
}

bool TopLevelStringMember::string_done() {
  if (key_) {
    if (use_ == Use::key) {
      at_member_ = decoded_ == name_;
      // A repeated name keeps its last value, which may not be a string.
      if (at_member_) found_.reset();
    }
    expect_ = Expect::colon;
    return true;
  }
  if (use_ == Use::target) found_ = decoded_;
  return value_done();
}

void TopLevelStringMember::significant_digit(unsigned char c) {
  if (significant_.size() < kMaxSignificantDigits) significant_.push_back(static_cast<char>(c));
  else if (c != '0') sticky_ = true;
}

bool TopLevelStringMember::number_byte(unsigned char c, bool& consumed) {
  consumed = true;
  const bool digit = is_digit(c);
  switch (num_) {
    case Num::minus:
      if (c == '0') {
        num_ = Num::zero;
        return true;
      }
      if (!digit) return false;
      num_ = Num::integer;
      int_digits_ = 1;
      significant_digit(c);
      return true;
    case Num::zero:
    case Num::integer:
      if (digit && num_ == Num::integer) {
        int_digits_ = grown(int_digits_, 1, 1);
        significant_digit(c);
        return true;
      }
      if (c == '.') {
        num_ = Num::fraction_start;
        float_ = true;
        return true;
      }
      break;
    case Num::fraction_start:
    case Num::fraction:
      if (digit) {
        num_ = Num::fraction;
        if (significant_.empty() && c == '0') fraction_zeros_ = grown(fraction_zeros_, 1, 1);
        else significant_digit(c);
        return true;
      }
      if (num_ == Num::fraction_start) return false;
      break;
    case Num::exponent_start:
      if (c == '+' || c == '-') {
        negative_exponent_ = c == '-';
        num_ = Num::exponent_sign;
        return true;
      }
      [[fallthrough]];
    case Num::exponent_sign:
    case Num::exponent:
      if (digit) {
        num_ = Num::exponent;
        exponent_ = grown(exponent_, 10, c - '0');
        return true;
      }
      if (num_ != Num::exponent) return false;
      consumed = false;
      return true;
  }
  if (c == 'e' || c == 'E') {
    num_ = Num::exponent_start;
    float_ = true;
    return true;
  }
  consumed = false;
  return true;
}

// The reader turns a number into a double when it is not an integer of 64 bits, and a
// number too large for a double fails the text.
bool TopLevelStringMember::number_done() {
  token_ = Token::none;
  if (num_ == Num::minus || num_ == Num::fraction_start || num_ == Num::exponent_start ||
      num_ == Num::exponent_sign)
    return false;
  if (significant_.empty()) return value_done();  // zero, however written
  if (!float_ && int_digits_ <= 20) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(significant_.data(), significant_.data() + significant_.size(), value);
    if (ec == std::errc() && (!negative_ || value <= std::uint64_t(1) << 63)) return value_done();
  }
  // The value as 0.DIGITS times ten to the power `exponent`.
  std::int64_t exponent = int_digits_ > 0 ? int_digits_ : -fraction_zeros_;
  exponent += negative_exponent_ ? -exponent_ : exponent_;
  std::string text = "0." + significant_;
  if (sticky_) text.push_back('1');
  text += "e" + std::to_string(exponent);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (exponent > 0) return false;  // too large; too small only rounds to zero
  } else if (ec != std::errc() || !std::isfinite(value)) {
    return false;
  }
  return value_done();
}

}  // namespace mirvale::json
