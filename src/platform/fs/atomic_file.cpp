#include "platform/fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace mirvale::fs {

namespace {

// Owns a file descriptor; closes it unless the caller closed it to see the result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closing can report a deferred write error (network file systems do), so the writer
  // wants its result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::unexpected<std::string> system_error(int err) {
  return std::unexpected(std::error_code(err, std::system_category()).message());
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::unexpected(std::string("write zero"));
    } else if (errno != EINTR) {
      return system_error(errno);
    }
  }
  return {};
}

// A name for the temporary file that no one can guess: `file` + ".tmp." and random letters.
std::filesystem::path random_temporary_name(const std::filesystem::path& file) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint8_t random[10] = {};
  // Without the random source the names are still tried one after another below.
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static std::atomic<std::uint8_t> fallback{0};
    for (auto& byte : random) byte = ++fallback;
  }
  std::string suffix = ".tmp.";
  for (std::uint8_t byte : random) suffix.push_back(kLetters[byte % (sizeof kLetters - 1)]);
  std::filesystem::path name = file;
  name += suffix;
  return name;
}

// Creates a new temporary file beside `file`. The file must be new: whatever already stands
// at a name (a stale file, or a link someone left there to have this program write through
// it into another file) is never opened, and another name is tried.
std::expected<std::pair<Fd, std::filesystem::path>, std::string> create_temporary(const std::filesystem::path& file) {
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    std::filesystem::path name = random_temporary_name(file);
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) return std::pair<Fd, std::filesystem::path>(std::move(fd), std::move(name));
    err = errno;
  }
  return system_error(err);
}

// Writes and flushes the temporary file. Without the fsync a power cut after the rename
// can leave an empty file behind the new name.
std::expected<void, std::string> write_durably(Fd& fd, std::string_view bytes) {
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return system_error(errno);
  if (fd.close() != 0) return system_error(errno);
  return {};
}

// Makes the rename itself durable. Best effort: once the rename has happened the new file
// is what everyone sees, so reporting a failure here would tell the user the save failed
// while the file already holds the new content.
void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes) {
  // Only a regular file is read. Opening without blocking keeps a FIFO at the name from
  // holding the caller until someone writes into it (at start-up, for ever), and a device
  // node is never made this process's terminal; both are then refused by their type.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::nullopt;
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return content;
    if (n > 0) {
      if (content.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
      content.append(chunk, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path folder = file.parent_path();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  auto created = create_temporary(file);
  if (!created) return std::unexpected(created.error());
  auto& [fd, temporary] = *created;
  if (auto written = write_durably(fd, bytes); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return system_error(err);
  }
  sync_folder(folder);
  return {};
}

}  // namespace mirvale::fs
