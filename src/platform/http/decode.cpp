// Body text by the charset of its Content-Type.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <memory>
#include <string>

#include "platform/http/client.hpp"
#include "platform/text/text.hpp"

namespace mirvale::http {
namespace {

// The labels that the web treats as windows-1252 (ISO-8859-1 and ASCII included: pages
// that say "latin1" mean windows-1252 in practice).
constexpr std::array kWindows1252Labels{
    "ansi_x3.4-1968", "ascii",      "cp1252",      "cp819",         "csisolatin1",  "ibm819",
    "iso-8859-1",     "iso-ir-100", "iso8859-1",   "iso88591",      "iso_8859-1",   "iso_8859-1:1987",
    "l1",             "latin1",     "us-ascii",    "windows-1252",  "x-cp1252"};

constexpr std::array kUtf8Labels{"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8",
                                 "utf8", "x-unicode20utf8"};

// 0x80 to 0x9F of windows-1252; 0 marks the five bytes it leaves undefined, which decode
// to the C1 control of the same number.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

template <std::size_t N>
bool listed(const std::array<const char*, N>& labels, const std::string& label) {
  for (const char* l : labels)
    if (label == l) return true;
  return false;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = text::trim(rest.substr(0, next));
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::iequals_ascii(text::trim(param.substr(0, eq)), "charset")) continue;
    std::string_view value = text::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return text::ascii_lower(text::trim(value));
  }
  return {};
}

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    char32_t c = b;
    if (b >= 0x80 && b <= 0x9F && kWindows1252High[b - 0x80] != 0) c = kWindows1252High[b - 0x80];
    text::append_utf8(out, c);
  }
  return out;
}

// How many bytes the UTF-8 character that `lead` begins takes; 1 for anything that
// begins none.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Where the character cut off by the end of `bytes` begins, or the end. A character
// never spans a byte that is not a continuation byte, so what comes before decodes the
// same with or without the rest.
std::size_t open_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    std::size_t pos = bytes.size() - back;
    auto b = static_cast<unsigned char>(bytes[pos]);
    if ((b & 0xC0) == 0x80) continue;
    return pos + utf8_length(b) > bytes.size() ? pos : bytes.size();
  }
  return bytes.size();
}

}  // namespace

// A converter of ICU, for the charsets that are neither UTF-8 nor windows-1252.
struct BodyDecoder::Icu {
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv{nullptr, &ucnv_close};
  char16_t high = 0;  // a high surrogate whose low one is still to come
  bool failed = false;

  // UTF-16 to UTF-8, a surrogate pair split between two calls included; a lone
  // surrogate becomes U+FFFD.
  void append(std::string& out, const char16_t* units, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char16_t u = units[i];
      if (high) {
        char16_t h = high;
        high = 0;
        if (u >= 0xDC00 && u <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((char32_t(h) - 0xD800) << 10) + (u - 0xDC00));
          continue;
        }
        text::append_utf8(out, 0xFFFD);
      }
      if (u >= 0xD800 && u <= 0xDBFF)
        high = u;
      else if (u >= 0xDC00 && u <= 0xDFFF)
        text::append_utf8(out, 0xFFFD);
      else
        text::append_utf8(out, u);
    }
  }

  // Converts in slices of a fixed buffer, so no length passes through ICU's 32-bit counts.
  void decode(std::string& out, std::string_view bytes, bool last) {
    std::array<char16_t, 8192> buffer;
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    for (;;) {
      UChar* target = reinterpret_cast<UChar*>(buffer.data());
      UErrorCode status = U_ZERO_ERROR;
      ucnv_toUnicode(conv.get(), &target, target + buffer.size(), &source, source_end, nullptr, last, &status);
      append(out, buffer.data(), static_cast<std::size_t>(reinterpret_cast<char16_t*>(target) - buffer.data()));
      if (status == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(status)) {
        // Should not happen with a substitution set; what is left reads as UTF-8.
        failed = true;
        out += text::utf8_lossy(std::string_view(source, static_cast<std::size_t>(source_end - source)));
      }
      break;
    }
    if (last && high) {
      high = 0;
      text::append_utf8(out, 0xFFFD);
    }
  }
};

BodyDecoder::BodyDecoder(std::string_view content_type) {
  const std::string label = charset_of(content_type);
  if (label.empty() || listed(kUtf8Labels, label)) return;
  if (listed(kWindows1252Labels, label)) {
    kind_ = Kind::windows_1252;
    return;
  }
  auto icu = std::make_unique<Icu>();
  UErrorCode status = U_ZERO_ERROR;
  icu->conv.reset(ucnv_open(label.c_str(), &status));
  if (U_FAILURE(status) || !icu->conv) return;  // a charset ICU does not know: UTF-8
  // Invalid input becomes U+FFFD, as for UTF-8. A charset that cannot encode U+FFFD
  // refuses it, and keeps its own substitute (which decodes to U+FFFD as well).
  status = U_ZERO_ERROR;
  static const UChar kSub[] = {0xFFFD};
  ucnv_setSubstString(icu->conv.get(), kSub, 1, &status);
  icu_ = std::move(icu);
  kind_ = Kind::icu;
}

BodyDecoder::~BodyDecoder() = default;

std::string BodyDecoder::decode(std::string_view bytes, bool last) {
  switch (kind_) {
    case Kind::windows_1252:
      return decode_windows_1252(bytes);
    case Kind::icu: {
      std::string out;
      if (icu_->failed)
        out = text::utf8_lossy(bytes);
      else
        icu_->decode(out, bytes, last);
      return out;
    }
    case Kind::utf8:
      break;
  }
  if (pending_.empty()) {
    std::size_t cut = last ? bytes.size() : open_tail(bytes);
    pending_.assign(bytes.substr(cut));
    return text::utf8_lossy(bytes.substr(0, cut));
  }
  std::string joined = std::move(pending_);
  joined.append(bytes);
  std::size_t cut = last ? joined.size() : open_tail(joined);
  pending_.assign(std::string_view(joined).substr(cut));
  return text::utf8_lossy(std::string_view(joined).substr(0, cut));
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  return BodyDecoder(content_type).decode(bytes, true);
}

}  // namespace mirvale::http
