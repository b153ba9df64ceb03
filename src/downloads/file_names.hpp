// Where downloads go and what they are called. Every name that reaches the disk passes
// through clean_file_name, so a name can never leave the download folder: the cleaned
// name holds no "/" and is never empty, "." or "..".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mirvale {

struct SettingsStore;

namespace url {
class Url;
}

// The name used when nothing better is known.
inline constexpr std::string_view kFallbackFileName = "tep-tai-ve";
// Appended to a download's final path while the transfer writes into it.
inline constexpr std::string_view kPartSuffix = ".part";

// The user's download folder when it is set to an absolute path of an existing
// directory, else the default one. Creates nothing.
std::filesystem::path resolve_dl_dir(const SettingsStore& store);

// The last non-empty segment of the URL's path, percent-decoded; nothing for URLs
// without a hierarchical path, for "/" and for ".php" scripts. The answer is raw:
// it may hold "/" (from "%2F") and must be cleaned before use.
std::optional<std::string> name_from_url(const url::Url& url);
// The same, from a URL's serialised path.
std::optional<std::string> name_from_url_path(std::string_view path);

// Turns any proposed name into a safe file name, or the empty text when nothing
// usable is left.
std::string clean_file_name(std::string_view name);

struct SplitName {
  std::string_view stem;
  std::string_view ext;  // with its dot, or empty
};
// "archive.tar.gz" -> {"archive.tar", ".gz"}. No extension for a leading dot, one
// longer than 12 bytes or one holding a blank.
SplitName split_ext(std::string_view name);

// `path` with ".part" appended to its last component.
std::filesystem::path part_path(const std::filesystem::path& path);

// A path in `folder` for `name` where neither the file nor its ".part" file exists:
// the name itself, else a free "stem (n).ext" with n from 1 to 9999, else the process id
// in place of the number. The number is found in a few queries whatever the number of
// copies: the lowest free one up to 8, past that the one after the copies numbered
// without a gap, and for the next download of the same name the one after the last
// handed out (while that one is still taken). Reserves nothing; see reserve_unique_path.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// An open file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result, which the destructor has to drop.
  std::error_code close();

 private:
  int fd_ = -1;
};

struct ReservedPath {
  std::filesystem::path final_path;  // where the finished file goes
  std::filesystem::path part;        // part_path(final_path), created empty
  UniqueFd file;                     // open for writing on `part`
};

// Chooses a name as unique_path does and creates its ".part" file exclusively, going
// on to the next numbered name when another download or the user got there first.
// So two downloads that choose at the same moment never share a file, and no existing
// file (nor a symbolic link) is ever opened. Fails with the system's error when the
// folder cannot take the file, or with std::errc::file_exists when every name is taken.
std::expected<ReservedPath, std::error_code> reserve_unique_path(
    const std::filesystem::path& folder, std::string_view name);

// The sub-folder a page asks for, as a relative path of at most four cleaned
// components; empty pieces and pieces that clean to nothing are skipped.
std::filesystem::path download_subfolder(std::string_view sub);

// The cleaned first candidate; else the cleaned second, or the third when there is no
// second; else "tep-tai-ve". Never empty.
std::string choose_download_name(std::string_view first, std::optional<std::string_view> second,
                                 std::optional<std::string_view> third);

}  // namespace mirvale
