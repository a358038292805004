/*
 * Moves bytes through raw descriptors, retrying calls that a signal interrupts. The resumable pair
 * needs O_NONBLOCK descriptors, and the caller keeps the offset or buffer between calls.
 */
#include "inject/platform/linux/pipe_io.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>

namespace dorvex::inject {

// If 4 of 10 bytes fit, offset stays at 4 and the next call resumes there.
PipeState write_available(int fd, const std::string& data, std::size_t& offset) {
  while (offset < data.size()) {
    const ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return PipeState::would_block;
    return PipeState::broken;  // the reader went away
  }
  return PipeState::finished;
}

PipeState read_available(int fd, std::string& bytes) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Zero means every write end is closed, not that the pipe is momentarily empty.
    if (n == 0) return PipeState::finished;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return PipeState::would_block;
    return PipeState::broken;
  }
}

std::optional<std::string> utf8_text(std::string bytes) {
  // Given a length, GLib also rejects embedded NUL bytes; empty input passes as empty text.
  if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
    return std::nullopt;
  return bytes;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN lands here too, so a full non-blocking descriptor gives false.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace dorvex::inject
