#include "platform/fs/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace mirvale::fs {

namespace {

// Owns a file descriptor; closes it unless the caller closed it to see the result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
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

// Writes and flushes the temporary file. Without the fsync a power cut after the rename
// can leave an empty file behind the new name.
std::expected<void, std::string> write_durably(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return system_error(errno);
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
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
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

  std::filesystem::path temporary = file;
  temporary += ".tmp";
  if (auto written = write_durably(temporary, bytes); !written) {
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
