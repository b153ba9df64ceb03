// The URL Standard's basic URL parser (without state override), host parser and
// serialisers. Step names in the comments are the Standard's.
//
// The parser walks the input's UTF-8 bytes rather than its code points. That is exact: every
// decision of the state machine looks at ASCII code points only, a non-ASCII code point is
// either copied (host buffer) or percent-encoded as its UTF-8 bytes, and every percent-encode
// set contains all code points above U+007E.
#include "platform/url/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/text/text.hpp"

namespace mirvale::url {

namespace {

// ---------------------------------------------------------------------------------------
// Schemes

enum class Scheme : std::uint8_t { other, http, https, ws, wss, ftp, file };

// The comparison is exact, so callers pass the scheme in lower case and without its colon; "HTTP"
// would give Scheme::other. The parser lowers letters as it collects them.
Scheme scheme_type(std::string_view s) {
  if (s == "http") return Scheme::http;
  if (s == "https") return Scheme::https;
  if (s == "ws") return Scheme::ws;
  if (s == "wss") return Scheme::wss;
  if (s == "ftp") return Scheme::ftp;
  if (s == "file") return Scheme::file;
  return Scheme::other;
}

// Scheme::file is special but has no default port, so it shares nullopt with the unknown schemes.
// The port state uses this result to drop a redundant port.
std::optional<std::uint16_t> default_port_of(Scheme s) {
  switch (s) {
    case Scheme::http: case Scheme::ws: return 80;
    case Scheme::https: case Scheme::wss: return 443;
    case Scheme::ftp: return 21;
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// Code point classes and percent-encode sets

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The classes take int so that the parser's end marker -1 can be passed directly; it belongs to
// none of them.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only for characters that passed is_hex. Setting bit 0x20 folds upper case to lower:
// 'B' (0x42) becomes 'b' (0x62) and gives 11.
constexpr int hex_val(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// One bit per set, so a single table byte records membership in all six and a lookup is one AND.
enum EncodeSet : std::uint8_t {
  kC0 = 1,           // C0 control percent-encode set
  kFragment = 2,     // fragment percent-encode set
  kQuery = 4,        // query percent-encode set
  kSpecialQuery = 8, // special-query percent-encode set
  kPath = 16,        // path percent-encode set
  kUserinfo = 32,    // userinfo percent-encode set
};

// Builds the lookup table at compile time. Query, path and userinfo each contain the one before;
// fragment stands apart, since it has the backtick but not "#". For '?' the entry is kPath |
// kUserinfo, which is 48.
constexpr std::array<std::uint8_t, 256> make_sets() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Bytes from 0x80 up count as C0 here and so enter all six sets, which lets non-ASCII text be
    // escaped byte by byte.
    bool c0 = c < 0x20 || c > 0x7E;
    bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    bool special_query = query || c == '\'';
    bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                    (c >= '[' && c <= '^') || c == '|';
    t[std::size_t(c)] = std::uint8_t((c0 ? kC0 : 0) | (fragment ? kFragment : 0) | (query ? kQuery : 0) |
                                     (special_query ? kSpecialQuery : 0) | (path ? kPath : 0) |
                                     (userinfo ? kUserinfo : 0));
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kSets = make_sets();

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  // "%" is in none of the sets, so escapes already present in the input pass through and are not
  // escaped a second time.
  if (kSets[c] & set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(char(c));
  }
}

// Appends `s`, percent-encoding the bytes in `set`; runs of other bytes are copied at once.
void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  // Start of the bytes not copied yet. For "a b" with kPath the space flushes "a" and adds "%20",
  // and "b" is left for the append after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kSets[c] & set) {
      out.append(s.data() + run, i - run);
      append_encoded(out, c, set);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Forbidden host code points (all ASCII).
constexpr bool is_forbidden_host(unsigned char c) {
  // "%" is missing on purpose of the opaque hosts, which may carry escapes; is_forbidden_domain
  // adds it for domains.
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Forbidden domain code points: the above, C0 controls, "%" and DELETE.
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// A Windows drive letter: an ASCII alpha, then ":" or "|" (normalised: ":" only).
bool is_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
// "starts with a Windows drive letter"
bool starts_with_drive_letter(std::string_view s) {
  // The pair must be a whole segment: "C:" and "C|/x" count, "C:x" does not.
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
// Since "%" is never escaped in a path, an encoded dot arrives here as "%2e" or "%2E" and has to
// act like a plain one.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---------------------------------------------------------------------------------------
// Hosts

struct Host {
  // parse_host yields ipv6, ipv4, opaque or domain; none and empty are set outside it, by the
  // record's default and by the parser's states.
  HostKind kind = HostKind::none;
  std::string text;  // the serialised host
};

// The IPv4 number parser; nullopt is failure. Values saturate above 2^32, which every
// caller rejects anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is a failure, whereas a bare "0x" counts as 0 further down.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix selects the radix and is removed: "0x10" is 16, "010" is 8 and "10" is 10.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    // A digit outside the radix fails the whole number, so "08" is refused.
    if (radix == 16 && is_hex(ch)) d = hex_val(ch);
    else if (radix == 10 && is_digit(ch)) d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
    else return std::nullopt;
    v = v * std::uint64_t(radix) + std::uint64_t(d);
    // The cap keeps v * 16 + 15 far below the 64-bit limit however long the input is, and it still
    // exceeds the largest bound that parse_ipv4 tests, 2^32.
    if (v > (std::uint64_t(1) << 33)) v = std::uint64_t(1) << 33;  // saturate
  }
  return v;
}

// "ends in a number"
bool ends_in_number(std::string_view s) {
  // A true result commits parse_host to IPv4: "1.2.3.4.5" ends in a number, so it goes to
  // parse_ipv4 and fails there instead of becoming a domain.
  if (s.empty()) return false;
  if (s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the only part was the empty one... ("." splits into 2 parts)
  }
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    // Digits alone suffice even where the number parser would refuse them. "09" is not valid
    // octal, yet the host is treated as an address and then rejected.
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // Catches hexadecimal last parts such as "0x1f", which the digit test misses.
  return parse_ipv4_number(last).has_value();
}

// The IPv4 parser; nullopt is failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // drop an empty last part
  // (an input that is only "." never gets here: it does not end in a number)
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Must precede the store below, as a fifth part would be written past the end of the array.
    if (count == 4) return std::nullopt;
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Parts before the last stand for one byte each, and the last fills the bytes that remain.
  // "127.1" has count 2, so the last part may go up to 2^24 - 1 and the sum is 127 * 2^24 + 1,
  // that is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The bound runs from 2^32 for a single part down to 256 for four, so the sum below fits into 32
  // bits.
  if (numbers[count - 1] >= (std::uint64_t(1) << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::uint32_t(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// The IPv6 parser; nullopt is failure.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // `piece` is the next slot to fill. `compress` is the slot where the text after "::" starts, or
  // -1 while no "::" was seen.
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Returning -1 past the end lets the look-ahead below do without bounds checks of its own.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Keeps the writes to `address` in range: a ninth piece fails before it is stored.
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed together with that piece, so a colon at this point is
    // the second one of "::".
    if (at(p) == ':') {
      // Two "::" would leave open how many zero pieces belong to each.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + unsigned(hex_val(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; going back lets the loop below read them again as
      // decimal.
      p -= std::size_t(length);
      // The dotted form fills two pieces, so it can start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // -1 means no digit yet. A further digit after a leading 0 is refused, so "0" passes and
          // "01" fails.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[std::size_t(piece)] = std::uint16_t(address[std::size_t(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that does not follow, so "1:2:" fails here.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[std::size_t(piece)] = std::uint16_t(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end, leaving zeros in the gap. For "1::2"
    // compress is 2 and piece is 3, so one swap carries the 2 from slot 2 to slot 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[std::size_t(piece)], address[std::size_t(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" the text has to spell out all eight pieces.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[std::size_t(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[std::size_t(j)] == 0) ++j;
    // As best_len starts at 1, a lone zero piece is not compressed, and the strict comparison
    // keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[std::size_t(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After index 0 the preceding piece has already written one colon, so a second completes
      // "::"; at index 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = a[std::size_t(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 15;
      // Drops leading zeros but prints the last digit in any case: 0x0102 gives "102" and 0 gives
      // "0".
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The result is fixed by the first call. If ICU fails to open, nullptr is what later calls get as
// well, so to_ascii has to test for it.
const UIDNA* uts46() {
  // One converter for the process; ICU's UIDNA functions are safe to call concurrently on
  // one const instance.
  static const UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    // With the nontransitional flags "ß" keeps its own encoded form instead of being mapped to
    // "ss".
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

// Decodes Punycode (RFC 3492) into code points; false on malformed input or overflow.
bool punycode_decode(std::string_view in, std::u32string& out) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  out.clear();
  // The last hyphen separates the literal ASCII characters from the encoded deltas. Without a
  // hyphen the whole input consists of deltas.
  std::size_t b = in.rfind('-');
  std::size_t start = 0;
  if (b != std::string_view::npos) {
    for (std::size_t i = 0; i < b; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return false;
      out.push_back(char32_t(in[i]));
    }
    start = b + 1;
  }
  // `n` is the current code point, `i` the position for the next insertion, and `bias` shifts the
  // digit thresholds for the next delta.
  std::uint32_t n = 128, i = 0, bias = 72;
  for (std::size_t p = start; p < in.size();) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = base;; k += base) {
      // A delta ends only with a digit below its threshold, so input that stops earlier is
      // malformed.
      if (p >= in.size()) return false;
      char c = in[p++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = std::uint32_t(c - '0') + 26;
      else if (c >= 'a' && c <= 'z') digit = std::uint32_t(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = std::uint32_t(c - 'A');
      else return false;
      // Tested by division, because i + digit * w itself could wrap around. `w` starts at 1 and
      // only grows, so it is never zero.
      if (digit > (0xFFFFFFFFu - i) / w) return false;
      i += digit * w;
      std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (digit < t) break;
      if (w > 0xFFFFFFFFu / (base - t)) return false;
      w *= base - t;
    }
    std::uint32_t len = std::uint32_t(out.size()) + 1;
    // adapt
    std::uint32_t delta = oldi == 0 ? (i - oldi) / damp : (i - oldi) / 2;
    // The adapt step of RFC 3492: the delta, already divided by damp or halved, is scaled down by
    // the loop below until the bias formula applies.
    delta += delta / len;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    // The quotient says how far the code point rises, the remainder where it is inserted.
    // "mnchen-3ya" reaches i = 869 with len 7: 869 / 7 = 124 makes n 252, "ü", and the remainder 1
    // puts it after the "m". `n` never exceeds 0x10FFFF here, so the subtraction cannot wrap.
    if (i / len > 0x10FFFF - n) return false;
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + std::ptrdiff_t(i), char32_t(n));
    // The next insertion is counted from behind the character just placed.
    ++i;
  }
  return true;
}

// UTS 46 (revision 31 and later) refuses an "xn--" label that decodes to nothing or to
// ASCII only; ICU 72 predates that rule, so it is checked here on ICU's output.
bool ace_labels_valid(std::string_view ascii) {
  std::u32string decoded;
  std::size_t start = 0;
  // With "<=" an empty label after a final dot is visited too; start then passes the size and the
  // loop ends.
  while (start <= ascii.size()) {
    std::size_t dot = ascii.find('.', start);
    if (dot == std::string_view::npos) dot = ascii.size();
    std::string_view label = ascii.substr(start, dot - start);
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) {
      // A bare "xn--" decodes successfully to an empty string, hence the second test.
      if (!punycode_decode(label.substr(4), decoded) || decoded.empty()) return false;
      bool all_ascii = true;
      for (char32_t c : decoded) all_ascii = all_ascii && c < 0x80;
      if (all_ascii) return false;
    }
    start = dot + 1;
  }
  return true;
}

// Whether a label of `domain` (split on ".") starts with "xn--" in any case.
bool has_ace_label(std::string_view domain) {
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    // Measuring the label first keeps the four-character comparison from reaching across a dot.
    if (dot - start >= 4 && iequals(domain.substr(start, 4), "xn--")) return true;
    start = dot + 1;
  }
  return false;
}

// The Standard's "domain to ASCII" with beStrict false.
std::optional<std::string> to_ascii(std::string_view domain) {
  // UTS 46 ToASCII of an ASCII domain without "xn--" labels is its ASCII lower case, the
  // shortcut the Standard allows. A label in Punycode form must be decoded and checked
  // like any other (a lone joiner in "xn--1ug", a Bidi rule broken in "xn--ab-j1t").
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string result;
  if (ascii && !has_ace_label(domain)) {
    result.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) result[i] = lower(domain[i]);
  } else {
    const UIDNA* idna = uts46();
    // ICU takes lengths as int32_t. Limiting the input to a quarter of the maximum also leaves
    // room for the doubled buffer size below.
    if (!idna || domain.size() > std::size_t(std::numeric_limits<std::int32_t>::max() / 4)) return std::nullopt;
    // ICU treats ill-formed UTF-8 as errors too, but the Standard's input is a string.
    std::string valid;
    // `domain` may view `valid` from here on, so `valid` is declared outside this block and lives
    // through the ICU call.
    if (!text::is_valid_utf8(domain)) {
      valid = text::utf8_lossy(domain);
      domain = valid;
    }
    result.resize(domain.size() * 2 + 16);
    // The first pass works with a guessed size. On overflow ICU reports the length it needs and
    // the second pass uses that; another overflow counts as failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode err = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      std::int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), std::int32_t(domain.size()), result.data(),
                                                std::int32_t(result.size()), &info, &err);
      if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(std::size_t(len) + 1);
        continue;
      }
      if (U_FAILURE(err) || len < 0) return std::nullopt;
      // CheckHyphens=false and VerifyDnsLength=false: these errors do not count.
      constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      // Broken IDNA rules are reported in info.errors while `err` still says success, so both have
      // to be examined.
      if (std::uint32_t(info.errors) & ~kIgnored) return std::nullopt;
      result.resize(std::size_t(len));
      break;
    }
    if (!ace_labels_valid(result)) return std::nullopt;
  }
  // Mapping can remove characters, so an input that was not empty may still end up without a host.
  if (result.empty()) return std::nullopt;
  // Has to run on the mapped result, because mapping can produce delimiters: a full-width solidus
  // becomes "/" only in the step above.
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

// The host parser.
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  // A leading bracket means IPv6 or failure, with no fallback to a domain. The brackets are cut
  // off for parsing and written again by serialize_ipv6.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*a)};
  }
  // Hosts of schemes that are not special are neither decoded nor lower-cased: "Ex%41" stays
  // "Ex%41".
  if (is_opaque) {
    // The opaque-host parser.
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    Host h{HostKind::opaque, {}};
    h.text.reserve(input.size());
    append_encoded(h.text, input, kC0);
    return h;
  }
  std::string decoded;
  // Decoding precedes to_ascii so that its forbidden-character test sees the real characters:
  // "a%2Fb" becomes "a/b" and is refused.
  if (input.find('%') != std::string_view::npos) {
    decoded = text::percent_decode(input);
    input = decoded;
  }
  auto ascii = to_ascii(input);
  if (!ascii) return std::nullopt;
  // Looks at the mapped form, so digits that were percent-encoded or full-width in the input count
  // as digits here.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The URL record while it is parsed, and its serialisation into a Url.

class UrlRecord {
 public:
  // Lower case, without the colon. Going through set_scheme keeps `type` in step with it.
  std::string scheme;
  Scheme type = Scheme::other;
  // Both are held percent-encoded already, so finish() copies them as they are.
  std::string username, password;
  HostKind host_kind = HostKind::none;
  std::string host;
  // Also unset when the input names the scheme's default port.
  std::optional<std::uint16_t> port;
  bool opaque = false;
  // A non-opaque path is kept serialised: each segment preceded by "/" ("" is the empty
  // list, "/" is [""]); an opaque path is its text.
  std::string path;
  // Kept apart from the text because an empty query differs from a missing one: "?" is still
  // written for the former.
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  bool special() const { return type != Scheme::other; }
  bool has_host() const { return host_kind != HostKind::none; }

  void set_scheme(std::string s) {
    scheme = std::move(s);
    type = scheme_type(scheme);
  }

  // "shorten url's path"
  void shorten_path() {
    // Nothing is left to remove, so ".." cannot climb above the root.
    if (path.empty()) return;
    // A non-empty path starts with "/", so rfind finds one: "/a/b" becomes "/a". For a file URL
    // the sole segment of "/C:" stays, and ".." does not leave the drive.
    std::size_t last = path.rfind('/');
    if (type == Scheme::file && last == 0 && is_drive_letter(std::string_view(path).substr(1), true)) return;
    path.erase(last);
  }

  // Takes the base's pieces in serialised form, so they must not be encoded again.
  void copy_authority(const Url& base) {
    username = base.username_view();
    password = base.password_view();
    host_kind = base.host_kind();
    host = base.hostname_view();
    port = base.port();
  }
  void copy_path(const Url& base) { path = base.path_view(); }
  void copy_query(const Url& base) {
    auto q = base.query_view();
    has_query = q.has_value();
    query = q ? *q : std::string_view();
  }

  // Consumes the record and may be called only on an rvalue. It appends the parts in their order
  // in the URL and notes offsets into href_ as it goes, so moving a push_back across an offset
  // changes what the getters cut out.
  std::optional<Url> finish() && {
    Url u;
    std::string& h = u.href_;
    // An upper bound on the length: the 16 covers "//", "@", "?", "#" or "/." and a port of up to
    // six characters with its colon.
    std::size_t size = scheme.size() + 1 + username.size() + password.size() + host.size() + 16 + path.size() +
                       query.size() + fragment.size();
    // Offsets are stored in 32 bits and kNone marks an absent part, so a text long enough for an
    // offset to reach that value is refused.
    if (size >= Url::kNone - 64) return std::nullopt;
    h.reserve(size);
    h += scheme;
    u.scheme_end_ = std::uint32_t(h.size());
    h.push_back(':');
    if (has_host()) {
      h += "//";
      u.username_begin_ = std::uint32_t(h.size());
      if (!username.empty() || !password.empty()) {
        h += username;
        u.username_end_ = std::uint32_t(h.size());
        if (!password.empty()) {
          h.push_back(':');
          u.password_begin_ = std::uint32_t(h.size());
          h += password;
        } else {
          u.password_begin_ = std::uint32_t(h.size());
        }
        u.password_end_ = std::uint32_t(h.size());
        h.push_back('@');
      } else {
        u.username_end_ = u.password_begin_ = u.password_end_ = u.username_begin_;
      }
      u.host_begin_ = std::uint32_t(h.size());
      h += host;
      u.host_end_ = std::uint32_t(h.size());
      if (port) {
        h.push_back(':');
        h += std::to_string(*port);
      }
    } else {
      u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = u.host_begin_ = u.host_end_ =
          std::uint32_t(h.size());
      // Without a host, a path that starts with "//" would be read back as an authority. The path
      // "//x" of scheme "sc" is written "sc:/.//x"; the "/." lies before path_begin_ and so is not
      // part of the path.
      if (!opaque && path.size() > 1 && path[0] == '/' && path[1] == '/') h += "/.";
    }
    u.path_begin_ = std::uint32_t(h.size());
    h += path;
    if (has_query) {
      // Points at the "?" itself, which query_view skips; the fragment offset treats "#" the same
      // way.
      u.query_begin_ = std::uint32_t(h.size());
      h.push_back('?');
      h += query;
    }
    if (has_fragment) {
      u.fragment_begin_ = std::uint32_t(h.size());
      h.push_back('#');
      h += fragment;
    }
    u.has_port_ = port.has_value();
    u.port_ = port.value_or(0);
    u.host_kind_ = host_kind;
    u.opaque_path_ = opaque;
    u.special_ = special();
    return u;
  }
};

namespace {

enum class State : std::uint8_t {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// Without the cast, a signed char would make UTF-8 bytes negative, and they would be stripped like
// control characters.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The input as the parser sees it: valid UTF-8, without leading and trailing C0 controls
// and spaces, without ASCII tabs and newlines. `storage` holds it when it had to change.
std::string_view prepare(std::string_view raw, std::string& storage) {
  std::string_view in = raw;
  // Collects the bits of all bytes, so pure ASCII input shows bit 0x80 clear and skips the
  // validity scan.
  unsigned bits = 0;
  for (char c : in) bits |= static_cast<unsigned char>(c);
  if ((bits & 0x80) && !text::is_valid_utf8(in)) {
    storage = text::utf8_lossy(in);
    in = storage;
  }
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  // Tabs and newlines go wherever they stand, so "ht", a newline and "tp:" together still read as
  // "http:".
  if (in.find('\t') != std::string_view::npos || in.find('\n') != std::string_view::npos ||
      in.find('\r') != std::string_view::npos) {
    // `in` may already view `storage`, so the copy is built in a separate string and moved over
    // once reading is finished.
    std::string out;
    out.reserve(in.size());
    for (char c : in)
      if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    storage = std::move(out);
    in = storage;
  }
  return in;
}

// Runs the state machine: each pass handles the byte at `p` in the current state, then `p` moves
// on by one. A state that merely picks its successor steps `p` back, so the successor sees the
// same byte. The end of input gets a pass too, with `c` equal to kEof, in which collected text is
// flushed. `base` may be null; nullopt means failure.
std::optional<Url> basic_parse(std::string_view raw, const Url* base) {
  // `in` may view this string, so it has to live as long as the loop.
  std::string storage;
  const std::string_view in = prepare(raw, storage);
  // Signed like `p`, which drops to -1 when reading has to restart at the beginning.
  const std::ptrdiff_t n = std::ptrdiff_t(in.size());

  UrlRecord url;
  State state = State::scheme_start;
  std::string buffer;
  // `inside_brackets` keeps the colons of an IPv6 address from starting a port; the other two
  // steer the split into user name and password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  constexpr int kEof = -1;
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[std::size_t(i)]) : kEof;
  };
  auto base_is_file = [&] { return base && base->scheme_view() == "file"; };

  std::ptrdiff_t p = 0;
  for (;;) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(char(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(char(c)));
        } else if (c == ':') {
          url.set_scheme(std::move(buffer));
          buffer.clear();
          // Tested before the other special schemes, because file URLs have slash and host states
          // of their own.
          if (url.type == Scheme::file) {
            state = State::file;
          } else if (url.special() && base && base->scheme_view() == url.scheme) {
            // With an http base, "http:x" is a relative reference; without one it names the host
            // "x".
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            // Consumes the first slash here, so the next state decides on the byte behind it.
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque = true;
            url.path.clear();
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // The loop's increment turns this into 0. In "a/b" the "a" looked like a scheme until
          // the slash, so it is read again as part of a relative reference.
          p = -1;  // start over
        }
        break;

      case State::no_scheme:
        // A base with an opaque path can only have its fragment replaced: against "mailto:x", "#f"
        // works and "y" fails.
        if (!base || (base->has_opaque_path() && c != '#')) return std::nullopt;
        if (base->has_opaque_path() && c == '#') {
          url.set_scheme(std::string(base->scheme_view()));
          url.opaque = true;
          url.copy_path(*base);
          url.copy_query(*base);
          url.has_fragment = true;
          state = State::fragment;
        } else if (!base_is_file()) {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          // The slash already consumed opens the path; the path state writes it together with the
          // first segment.
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // `base` is not null here: no_scheme fails without one, and special_relative_or_authority
        // is chosen only when there is one.
        url.set_scheme(std::string(base->scheme_view()));
        if (c == '/') {
          state = State::relative_slash;
        } else if (url.special() && c == '\\') {
          state = State::relative_slash;
        } else {
          // Empty input needs nothing more, so it yields the base without its fragment.
          url.copy_authority(*base);
          url.copy_path(*base);
          url.copy_query(*base);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != kEof) {
            // A path of its own replaces the base's query and last segment: "c" against "/a/b?q"
            // gives "/a/c".
            url.has_query = false;
            url.query.clear();
            url.shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // A second slash starts a new authority, so only the scheme is taken from the base.
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // With a single slash the base's authority stays and the path starts out empty, so "/x"
          // replaces the whole path.
          url.copy_authority(*base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        // Any number of extra slashes is skipped before the authority starts.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // The Standard prepends "%40" to buffer when an "@" was seen before; none of its
          // code points is ":" or in the userinfo set, so appending it to where buffer's first
          // code point would go is the same, without the quadratic copying.
          if (at_sign_seen) (password_token_seen ? url.password : url.username) += "%40";
          at_sign_seen = true;
          // Only the first ":" separates user name and password. Later ones are data: "u:p:q@h"
          // gives the password "p%3Aq".
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // What was collected since the last "@" is the host, not credentials. Going back by its
          // length, plus one for the loop's increment, lets the host state read it again. This
          // works because the buffer holds the raw input bytes.
          p -= std::ptrdiff_t(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          // This code point and those up to the next "@" or delimiter go into buffer.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = in[std::size_t(end)];
            if (d == '@' || d == '/' || d == '?' || d == '#' || (d == '\\' && url.special())) break;
            ++end;
          }
          buffer.append(in.substr(std::size_t(p), std::size_t(end - p)));
          // Rests on the last byte taken, so the loop's increment lands on the delimiter.
          p = end - 1;
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = std::move(host->text);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          // path_start has to see this delimiter again, and at the end of input it needs its own
          // pass with kEof.
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          if (buffer.empty()) {
            // A non-special URL's empty host ("sc://" or "sc:///x").
            url.host_kind = HostKind::empty;
            url.host.clear();
          } else {
            auto host = parse_host(buffer, !url.special());
            if (!host) return std::nullopt;
            url.host_kind = host->kind;
            url.host = std::move(host->text);
          }
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // This code point and the following ones that need no decision go into buffer.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = in[std::size_t(end)];
            // Brackets stop the run because they switch inside_brackets, and a colon does because
            // its meaning depends on that flag.
            if (d == ':' || d == '[' || d == ']' || d == '/' || d == '?' || d == '#' || (d == '\\' && url.special()))
              break;
            ++end;
          }
          buffer.append(in.substr(std::size_t(p), std::size_t(end - p)));
          p = end - 1;
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(char(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + std::uint32_t(d - '0');
              // Checked after each digit, so `port` never exceeds 655359 before the test and
              // cannot overflow, however many digits follow. Leading zeros are accepted: "0080" is
              // 80.
              if (port > 65535) return std::nullopt;
            }
            if (default_port_of(url.type) == port) url.port.reset();
            else url.port = std::uint16_t(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        // Needed for the way in from no_scheme, where no scheme has been set yet.
        url.set_scheme("file");
        url.host_kind = HostKind::empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_is_file()) {
          // Only the host is taken from the base's authority; the file states set neither
          // credentials nor a port.
          url.host_kind = base->host_kind();
          url.host = base->hostname_view();
          url.copy_path(*base);
          url.copy_query(*base);
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != kEof) {
            url.has_query = false;
            url.query.clear();
            if (!starts_with_drive_letter(in.substr(std::size_t(p)))) url.shorten_path();
            else url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_is_file()) {
            url.host_kind = base->host_kind();
            url.host = base->hostname_view();
            if (!starts_with_drive_letter(in.substr(std::size_t(p)))) {
              std::string_view bp = base->path_view();
              // base's path[0] is a normalised Windows drive letter
              if (bp.size() >= 3 && bp[0] == '/' && is_drive_letter(bp.substr(1, 2), true) &&
                  (bp.size() == 3 || bp[3] == '/')) {
                url.path += bp.substr(0, 3);
              }
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::path;  // buffer is kept and used by the path state
          } else if (buffer.empty()) {
            url.host_kind = HostKind::empty;
            url.host.clear();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (host->text == "localhost") {
              url.host_kind = HostKind::empty;
              url.host.clear();
            } else {
              url.host_kind = host->kind;
              url.host = std::move(host->text);
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(char(c));
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.has_query = true;
          url.query.clear();
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            // When ".." is the last segment, an empty segment has to follow: "/a/b/.." gives
            // "/a/". Before a slash none is added, since the next segment writes its own "/".
            url.shorten_path();
            if (!slash) url.path.push_back('/');
          } else if (is_single_dot(buffer) && !slash) {
            url.path.push_back('/');
          } else if (!is_single_dot(buffer)) {
            // Only the first segment is normalised: "C|" becomes "C:" while the path is still
            // empty and stays as it is further down.
            if (url.type == Scheme::file && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back('/');
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.has_query = true;
            url.query.clear();
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          }
        } else {
          // This code point and those up to the next delimiter only go into buffer.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = in[std::size_t(end)];
            if (d == '/' || d == '?' || d == '#' || (d == '\\' && url.special())) break;
            ++end;
          }
          // Text is encoded as it enters the buffer, so finished segments are added to the path
          // unchanged.
          append_encoded(buffer, in.substr(std::size_t(p), std::size_t(end - p)), kPath);
          p = end - 1;
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.has_query = true;
          url.query.clear();
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c == ' ') {
          int next = at(p + 1);
          // Only the space directly before the delimiter is escaped: "a", two spaces and "?q" give
          // "a %20" as the path.
          if (next == '?' || next == '#') url.path += "%20";
          else url.path.push_back(' ');
        } else if (c != kEof) {
          // This code point and those up to the next "?", "#" or space go into the path.
          std::ptrdiff_t end = p + 1;
          while (end < n && in[std::size_t(end)] != '?' && in[std::size_t(end)] != '#' && in[std::size_t(end)] != ' ')
            ++end;
          // Opaque paths use the smallest set, so quotes and angle brackets stay unescaped here.
          append_encoded(url.path, in.substr(std::size_t(p), std::size_t(end - p)), kC0);
          p = end - 1;
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // The buffer holds raw text up to this point. Special schemes also escape the
          // apostrophe, so "it's" becomes "it%27s" in an http URL.
          append_encoded(url.query, buffer, url.special() ? kSpecialQuery : kQuery);
          buffer.clear();
          if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          }
        } else {
          // This code point and those up to the next "#" go into buffer.
          std::size_t end = in.find('#', std::size_t(p));
          if (end == std::string_view::npos) end = in.size();
          buffer.append(in.substr(std::size_t(p), end - std::size_t(p)));
          p = std::ptrdiff_t(end) - 1;
        }
        break;

      case State::fragment:
        // Every remaining code point goes into the fragment.
        if (c != kEof) {
          append_encoded(url.fragment, in.substr(std::size_t(p)), kFragment);
          // Leaves one more pass, in which `c` is kEof and nothing is added.
          p = n - 1;
        }
        break;
    }
    // Tested after the switch so that the pass with kEof runs before the loop ends. A state that
    // stepped `p` back at the end thereby gets its successor run as well.
    if (p >= n) break;
    ++p;
  }
  return std::move(url).finish();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public functions

std::optional<Url> parse(std::string_view input) { return basic_parse(input, nullptr); }
std::optional<Url> parse(std::string_view input, const Url& base) { return basic_parse(input, &base); }

bool is_special_scheme(std::string_view scheme) { return scheme_type(scheme) != Scheme::other; }
std::optional<std::uint16_t> default_port(std::string_view scheme) { return default_port_of(scheme_type(scheme)); }

// Unlike parse_host, this neither percent-decodes nor recognises addresses: "1.2" comes back as
// text.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string valid;
  if (!text::is_valid_utf8(domain)) {
    valid = text::utf8_lossy(domain);
    domain = valid;
  }
  return to_ascii(domain);
}

FormList parse_form_urlencoded(std::string_view input) {
  FormList out;
  auto decode = [](std::string_view s) {
    // "+" must be replaced before percent-decoding, so that "%2B" survives as a plus sign.
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    std::string bytes = text::percent_decode(plus);
    return text::is_valid_utf8(bytes) ? bytes : text::utf8_lossy(bytes);
  };
  std::size_t start = 0;
  // Runs once more after a final "&"; empty pieces are skipped, so "a&&b=1" gives ("a", "") and
  // ("b", "1").
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view seq = input.substr(start, amp - start);
    if (!seq.empty()) {
      // Splitting happens before decoding, so "%3D" and "%26" stay data. Without "=" the whole
      // piece is the name.
      std::size_t eq = seq.find('=');
      std::string_view name = seq.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return out;
}

std::string serialize_form_urlencoded(const FormList& list) {
  std::string out;
  auto encode = [&out](std::string_view s) {
    std::string valid;
    if (!text::is_valid_utf8(s)) {
      valid = text::utf8_lossy(s);
      s = valid;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Escapes bytes, not characters: "é" becomes "%C3%A9". A real plus sign turns into "%2B",
    // which keeps it distinct from an encoded space.
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (c == ' ') {
        out.push_back('+');
      } else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(char(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back('&');
    encode(list[i].first);
    out.push_back('=');
    encode(list[i].second);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Url getters

std::optional<std::string> Url::host() const {
  if (host_kind_ == HostKind::none) return std::nullopt;
  return std::string(hostname_view());
}

std::string Url::host_and_port() const {
  std::string out(hostname_view());
  if (has_port_) {
    out.push_back(':');
    out += std::to_string(port_);
  }
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  // For file and unknown schemes without an explicit port the result stays nullopt.
  if (has_port_) return port_;
  return default_port(scheme_view());
}

std::optional<std::string_view> Url::query_view() const {
  if (query_begin_ == kNone) return std::nullopt;
  // The fragment comes after the query, so its "#" ends the query; otherwise the query runs to the
  // end of href_.
  std::uint32_t end = fragment_begin_ != kNone ? fragment_begin_ : std::uint32_t(href_.size());
  return slice(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment_view() const {
  if (fragment_begin_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_ + 1);
}

std::optional<std::string> Url::query() const {
  auto q = query_view();
  return q ? std::optional<std::string>(std::string(*q)) : std::nullopt;
}

std::optional<std::string> Url::fragment() const {
  auto f = fragment_view();
  return f ? std::optional<std::string>(std::string(*f)) : std::nullopt;
}

std::string Url::search() const {
  auto q = query_view();
  // A bare "?" gives the same empty result as no query; query_view tells the two apart.
  if (!q || q->empty()) return {};
  // Appended rather than `"?" + std::string(*q)`: g++ 12 at -O3 reports a false -Wrestrict
  // overlap in that operator's inlined insert, which -Werror turns into a failed build.
  std::string out;
  out.reserve(q->size() + 1);
  out += '?';
  out += *q;
  return out;
}

std::string Url::hash() const {
  auto f = fragment_view();
  if (!f || f->empty()) return {};
  std::string out;  // appended, as in search()
  out.reserve(f->size() + 1);
  out += '#';
  out += *f;
  return out;
}

std::string Url::origin() const {
  switch (scheme_type(scheme_view())) {
    case Scheme::http: case Scheme::https: case Scheme::ws: case Scheme::wss: case Scheme::ftp: {
      std::string out(scheme_view());
      out += "://";
      out += host_and_port();
      return out;
    }
    case Scheme::file:
      return "null";
    case Scheme::other:
      if (scheme_view() == "blob") {
        auto inner = parse(path_view());
        // The path of a blob URL is parsed as a URL of its own. Only http and https are accepted
        // inside, so the recursion ends after one level.
        if (inner && (inner->scheme_view() == "http" || inner->scheme_view() == "https")) return inner->origin();
      }
      return "null";
  }
  return "null";
}

}  // namespace mirvale::url
