#include "downloads/file_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "desktop/app.hpp"
#include "desktop/settings.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace mirvale {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The download folder

std::filesystem::path resolve_dl_dir(const SettingsStore& store) {
  const std::string dl_dir = settings_snapshot(store).dl_dir;
  // The setting is used only while it names a folder that is there; a folder that was
  // deleted or unplugged silently gives the default again.
  if (!dl_dir.empty() && dl_dir.front() == '/') {
    std::error_code ec;
    if (fs::is_directory(fs::path(dl_dir), ec)) return fs::path(dl_dir);
  }
  return store.default_dl_dir;
}

// ---------------------------------------------------------------------------------------
// Names from URLs

std::optional<std::string> name_from_url_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string_view rest = path.substr(1);
  std::string_view segment;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) segment = piece;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string name = text::utf8_lossy(text::percent_decode(segment));
  // A script's name says nothing about the file it sends.
  if (name.empty() || name.ends_with(".php")) return std::nullopt;
  return name;
}

std::optional<std::string> name_from_url(const url::Url& url) {
  // A URL without a hierarchical path (data:, mailto:) has an opaque path that never
  // begins with "/"; the query and the fragment play no part.
  return name_from_url_path(url.path_view());
}

// ---------------------------------------------------------------------------------------
// Cleaning

namespace {

// Vietnamese letters written as a base letter and combining marks. Each row: a mark,
// the letters it combines with, and what each of them becomes, position by position.
struct CompositionRow {
  char32_t mark;
  std::u32string_view bases;
  std::u32string_view results;
};

constexpr std::u32string_view kVowels = U"aăâeêioôơuưyAĂÂEÊIOÔƠUƯY";

constexpr std::array<CompositionRow, 8> kComposition{{
    {U'\u0300', kVowels, U"àằầèềìòồờùừỳÀẰẦÈỀÌÒỒỜÙỪỲ"},
    {U'\u0301', kVowels, U"áắấéếíóốớúứýÁẮẤÉẾÍÓỐỚÚỨÝ"},
    {U'\u0303', kVowels, U"ãẵẫẽễĩõỗỡũữỹÃẴẪẼỄĨÕỖỠŨỮỸ"},
    {U'\u0309', kVowels, U"ảẳẩẻểỉỏổởủửỷẢẲẨẺỂỈỎỔỞỦỬỶ"},
    {U'\u0323', kVowels, U"ạặậẹệịọộợụựỵẠẶẬẸỆỊỌỘỢỤỰỴ"},
    {U'\u0302', U"aeoAEO", U"âêôÂÊÔ"},
    {U'\u031B', U"ouOU", U"ơưƠƯ"},
    {U'\u0306', U"aA", U"ăĂ"},
}};

static_assert(std::ranges::all_of(kComposition, [](const CompositionRow& row) {
  return row.bases.size() == row.results.size();
}));

// The letter that `base` and `mark` form, if the table has one.
std::optional<char32_t> compose_pair(char32_t base, char32_t mark) {
  for (const CompositionRow& row : kComposition) {
    if (row.mark != mark) continue;
    std::size_t at = row.bases.find(base);
    if (at != std::u32string_view::npos) return row.results[at];
  }
  return std::nullopt;
}

std::u32string compose(std::u32string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t current = in[i++];
    while (i < in.size()) {
      std::optional<char32_t> composed = compose_pair(current, in[i]);
      if (!composed) break;
      current = *composed;
      ++i;
    }
    out.push_back(current);
  }
  return out;
}

constexpr std::u32string_view kForbidden = U"\"*/:<>?\\|";

constexpr std::array<std::string_view, 22> kReservedNames{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr std::size_t kMaxNameChars = 150;
constexpr std::size_t kMaxExtBytes = 12;

// Linux file names hold at most 255 bytes. A cleaned name leaves room for the longest
// number unique_path may insert (" (" + a process id of up to 7 digits + ")") and the
// ".part" suffix, so that every name it leads to can be created.
constexpr std::size_t kMaxNameBytes = 255 - 10 - kPartSuffix.size();

// The longest start of `s` with at most `max_chars` characters and `max_bytes` bytes.
std::string_view cut_prefix(std::string_view s, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) {
    std::size_t next = pos;
    text::next_char(s, next);
    if (next > max_bytes) break;
    pos = next;
  }
  return s.substr(0, pos);
}

std::string limit_length(std::string name) {
  if (text::count_chars(name) <= kMaxNameChars && name.size() <= kMaxNameBytes) return name;
  SplitName parts = split_ext(name);
  std::string_view kept = cut_prefix(parts.stem, kMaxNameChars - text::count_chars(parts.ext),
                                     kMaxNameBytes - parts.ext.size());
  std::string out(text::trim_end(kept));
  out.append(parts.ext);
  return out;
}

// Characters that change how the rest of a name is shown without being seen: the C1
// controls and the bidirectional embeddings, overrides and isolates. A right-to-left
// override makes "\u202Efdp.exe" look like "exe.pdf".
constexpr bool is_hidden_control(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

constexpr bool is_dot_or_blank(char c) { return c == '.' || c == ' '; }

std::string_view trim_dots_and_blanks(std::string_view s) {
  while (!s.empty() && is_dot_or_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_dot_or_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_reserved_device_name(std::string_view stem) {
  return std::ranges::any_of(kReservedNames,
                             [&](std::string_view r) { return text::iequals_ascii(stem, r); });
}

}  // namespace

std::string clean_file_name(std::string_view name) {
  std::u32string chars = compose(text::to_chars(name));
  for (char32_t& c : chars) {
    if (kForbidden.find(c) != std::u32string_view::npos) c = U'-';
    else if (c <= 0x20 || c == 0x7F || is_hidden_control(c)) c = U' ';
  }
  std::string replaced = text::to_utf8(chars);

  std::string joined;
  for (std::string_view piece : text::split_white_space(replaced)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }

  std::string_view trimmed = trim_dots_and_blanks(joined);
  if (trimmed.empty()) return {};

  // A cut without an extension to keep can end on a dot or a blank ("x. y" cut after
  // the dot); trimmed again, the name is one that cleaning leaves as it is.
  std::string out(trim_dots_and_blanks(limit_length(std::string(trimmed))));
  if (is_reserved_device_name(text::trim(split_ext(out).stem))) return "_" + out;
  return out;
}

SplitName split_ext(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  std::string_view ext = name.substr(dot);
  if (ext.size() > kMaxExtBytes || ext.find(' ') != std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), ext};
}

// ---------------------------------------------------------------------------------------
// Paths

std::filesystem::path part_path(const std::filesystem::path& path) {
  fs::path out = path;
  out += kPartSuffix;
  return out;
}

namespace {

constexpr int kMaxNumberedName = 9999;

// Callers hand in cleaned names. Anything that could still climb out of the folder or
// replace it (a separator, NUL, ".", "..", nothing) is cleaned here too, so a careless
// caller still stays inside the folder.
std::string single_component(std::string_view name) {
  bool safe = !name.empty() && name != "." && name != ".." &&
              name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (safe) return std::string(name);
  std::string cleaned = clean_file_name(name);
  return cleaned.empty() ? std::string(kFallbackFileName) : cleaned;
}

std::string numbered_name(std::string_view name, long long n) {
  SplitName parts = split_ext(name);
  std::string out(parts.stem);
  out += " (" + std::to_string(n) + ")";
  out += parts.ext;
  return out;
}

// Whether a download may use `path`: neither it nor its part file exists. A failed
// query counts as nothing there.
bool is_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) || fs::exists(part_path(path), ec);
}

// The numbered names tried one by one before the search takes bigger steps.
constexpr int kTriedOneByOne = 8;

// Where the numbered names of one name in one folder are expected to be free, from the
// last search in this process: an album started at once asks for one name hundreds of
// times, and walking the numbers from 1 every time made each download cost as many
// system calls as there were copies before it (and the whole album their square).
struct NumberHint {
  std::mutex lock;  // held for a whole search: searches for one name take turns
  int next = 0;     // the number after the last one handed out; 0: none yet
};

class NumberHints {
 public:
  std::shared_ptr<NumberHint> get(const fs::path& folder, std::string_view name) {
    std::string key = folder.native();
    key += '\0';
    key += name;
    std::lock_guard guard(lock_);
    // A bound on what a long session keeps; a search under way keeps its own entry.
    if (hints_.size() >= kMaxKept && !hints_.contains(key)) hints_.clear();
    std::shared_ptr<NumberHint>& hint = hints_[key];
    if (!hint) hint = std::make_shared<NumberHint>();
    return hint;
  }

 private:
  static constexpr std::size_t kMaxKept = 1024;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<NumberHint>> hints_;
};

NumberHints& number_hints() {
  static NumberHints hints;
  return hints;
}

// The first number worth trying, without a hint: the first eight one by one, then steps
// that double until a free number, then halving back to the free number right after a
// taken one. A few dozen queries whatever the number of copies; past the first eight
// numbers the search takes the copies to be numbered without gaps, so a gap further
// down (a copy the user deleted) is passed over. kMaxNumberedName + 1 when every number
// looks taken.
int first_free_number(const fs::path& folder, std::string_view name) {
  auto taken = [&](int n) { return is_taken(folder / numbered_name(name, n)); };
  for (int n = 1; n <= kTriedOneByOne; ++n)
    if (!taken(n)) return n;
  int low = kTriedOneByOne;  // taken
  int high = 2 * low;        // free, once found
  while (high <= kMaxNumberedName && taken(high)) {
    low = high;
    high *= 2;
  }
  if (high > kMaxNumberedName) {
    if (taken(kMaxNumberedName)) return kMaxNumberedName + 1;
    high = kMaxNumberedName;
  }
  while (high - low > 1) {
    const int mid = low + (high - low) / 2;
    (taken(mid) ? low : high) = mid;
  }
  return high;
}

// Walks the candidate names: the name itself, then the numbered names from where the
// last search for this name ended, or from first_free_number() when the number before
// that is no longer taken (the copies were removed or the hint is stale). Answers the
// first candidate for which `accept` answers true, or nothing. `accept` alone decides:
// the hint only saves the queries for the numbers handed out before.
template <class Accept>
std::optional<fs::path> first_candidate(const fs::path& folder, std::string_view name,
                                        Accept&& accept) {
  fs::path candidate = folder / name;
  if (accept(candidate)) return candidate;
  std::shared_ptr<NumberHint> hint = number_hints().get(folder, name);
  std::lock_guard guard(hint->lock);
  int n = hint->next;
  const bool trusted = n > 1 && n <= kMaxNumberedName && is_taken(folder / numbered_name(name, n - 1));
  if (!trusted) n = first_free_number(folder, name);
  for (; n <= kMaxNumberedName; ++n) {
    candidate = folder / numbered_name(name, n);
    if (accept(candidate)) {
      hint->next = n + 1;
      return candidate;
    }
  }
  hint->next = 0;
  return std::nullopt;
}

fs::path pid_candidate(const fs::path& folder, std::string_view name) {
  return folder / numbered_name(name, static_cast<long long>(::getpid()));
}

}  // namespace

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name) {
  std::string safe = single_component(name);
  if (auto free = first_candidate(folder, safe, [](const fs::path& p) { return !is_taken(p); }))
    return *free;
  return pid_candidate(folder, safe);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close() even when it reports an error; never retry.
  int result = ::close(release());
  return result == 0 ? std::error_code{} : std::error_code(errno, std::system_category());
}

std::expected<ReservedPath, std::error_code> reserve_unique_path(
    const std::filesystem::path& folder, std::string_view name) {
  std::string safe = single_component(name);
  std::error_code failure;
  std::optional<ReservedPath> reserved;

  // O_EXCL makes the creation itself the test: it fails on anything already there,
  // a dangling symbolic link included, so nothing outside the folder is ever opened.
  auto try_create = [&](const fs::path& candidate) {
    if (is_taken(candidate)) return false;
    fs::path part = part_path(candidate);
    int fd;
    do {
      fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      reserved = ReservedPath{candidate, std::move(part), UniqueFd(fd)};
      return true;
    }
    if (errno != EEXIST) failure = std::error_code(errno, std::system_category());
    return !!failure;  // stop at the first real failure, go on past a lost race
  };

  if (!first_candidate(folder, safe, try_create) && !failure) try_create(pid_candidate(folder, safe));
  if (reserved) return std::move(*reserved);
  if (failure) return std::unexpected(failure);
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// ---------------------------------------------------------------------------------------
// Sub-folders and the choice of a name

std::filesystem::path download_subfolder(std::string_view sub) {
  constexpr int kMaxPieces = 4;
  fs::path out;
  std::string_view rest = sub;
  for (int piece_no = 0; piece_no < kMaxPieces; ++piece_no) {
    std::size_t sep = rest.find_first_of("/\\");
    std::string cleaned = clean_file_name(rest.substr(0, sep));
    if (!cleaned.empty() && cleaned != "." && cleaned != "..") out /= cleaned;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

std::string choose_download_name(std::string_view first, std::optional<std::string_view> second,
                                 std::optional<std::string_view> third) {
  if (std::string a = clean_file_name(first); !a.empty()) return a;
  if (std::optional<std::string_view> next = second ? second : third) {
    if (std::string b = clean_file_name(*next); !b.empty()) return b;
  }
  return std::string(kFallbackFileName);
}

}  // namespace mirvale
