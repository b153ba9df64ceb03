/*
 * Gathers pieces of a body so that writes to a regular file end on block boundaries, except the
 * one made by flush. write and flush both go through write_out, which advances offset_ by what the
 * file took, and the next boundary is computed from that. flush must follow the last write, or the
 * held bytes never reach the file.
 */
#include "platform/http/block_writer.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace mirvale::http::detail {

BlockWriter::BlockWriter(int fd) : fd_(fd) {
  struct stat st {};
  // Returning early leaves block_ at 0, which makes write pass each piece straight on.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return;
  // The file system's preferred size when it is a sensible power of two, else a page.
  const auto preferred = static_cast<std::size_t>(st.st_blksize);
  const bool sensible =
      preferred >= 512 && preferred <= (std::size_t{1} << 20) && (preferred & (preferred - 1)) == 0;
  block_ = sensible ? preferred : 4096;
  offset_ = static_cast<std::uint64_t>(at);
  tail_.reserve(block_);
}

bool BlockWriter::write(const char* data, std::size_t size) {
  if (failed_) return false;
  if (size == 0) return true;
  if (block_ == 0) {
    iovec part{const_cast<char*>(data), size};
    return write_out(&part, 1);
  }
  // The tail never reaches a boundary, so a write is due exactly when this piece does.
  const std::uint64_t end = offset_ + tail_.size() + size;
  // With blocks of 4096, offset 4096, 1000 bytes held and 8000 new, end is 13096 and boundary
  // 12288: 7192 new bytes go out and 808 stay.
  const std::uint64_t boundary = end - end % block_;
  if (boundary <= offset_ + tail_.size()) {
    tail_.append(data, size);
    return true;
  }
  const auto from_data = static_cast<std::size_t>(boundary - offset_ - tail_.size());
  iovec parts[2] = {{tail_.data(), tail_.size()}, {const_cast<char*>(data), from_data}};
  const bool ok = tail_.empty() ? write_out(parts + 1, 1) : write_out(parts, 2);
  if (!ok) return false;
  // Replaced only after the write, since parts pointed into the old tail.
  tail_.assign(data + from_data, size - from_data);
  return true;
}

bool BlockWriter::flush() {
  if (failed_) return false;
  if (tail_.empty()) return true;
  iovec part{tail_.data(), tail_.size()};
  if (!write_out(&part, 1)) return false;
  tail_.clear();
  return true;
}

bool BlockWriter::write_out(iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd_, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      failed_ = true;
      return false;
    }
    // Counted as a failure, as retrying without progress could loop for ever.
    if (n == 0) {
      error_ = 0;
      failed_ = true;
      return false;
    }
    offset_ += static_cast<std::uint64_t>(n);
    written_ += static_cast<std::uint64_t>(n);
    // A short write: go on from where it stopped.
    auto left = static_cast<std::size_t>(n);
    // After 3000 bytes of parts 1000 and 7192 long, the first is skipped and the second resumes at
    // 2000.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

}  // namespace mirvale::http::detail
