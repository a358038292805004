/*
 * Turns plain POSIX calls into the file operations of the store and their failures into texts
 * built from errno. New contents go to a neighbour of the target ending in .new, are synced, and
 * only then renamed over the target, so a reader finds the old bytes or the new ones. Nothing is
 * remembered between calls. The folder has to exist before a write, and because the temporary name
 * is fixed, writes to one path must not overlap.
 */
#include "store/platform/linux/posix_files.h"

#include <memory>

#include "store/platform_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace dorvex::store {
namespace {

// Reads errno at the moment of the call, so it has to run before a close or unlink that could
// overwrite the code of the failure.
std::string why(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives "." so that there is still a folder to
// open.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is on the disk only once the folder that holds the name is.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// write may take fewer bytes than offered, so the rest is offered again until none is left. An
// empty input succeeds without a call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status PosixFiles::make_private_folder(const std::string& folder) {
  std::string so_far;
  std::size_t from = 0;
  // Creates the folder level by level: "/a/b" first yields an empty piece, which is skipped, then
  // "/a", then "/a/b". Stepping one past the size ends the loop.
  while (from <= folder.size()) {
    const auto slash = folder.find('/', from);
    so_far = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
    from = slash == std::string::npos ? folder.size() + 1 : slash + 1;
    if (so_far.empty()) continue;
    // EEXIST also comes back for a plain file of that name; the stat after the loop catches this
    // for the last level.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(why("cannot create", so_far));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(why("cannot use the folder", folder));
  // Only the last folder is narrowed to 0700. Parents that were there already keep their mode.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(why("cannot make private", folder));
  return {};
}

Result<std::optional<std::string>> PosixFiles::read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without a value, which lets callers tell it from an empty file
    // and from a failed read.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(why("cannot read", path));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string text = why("cannot read", path);
      ::close(fd);
      return fail(text);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

Status PosixFiles::write_atomically(const std::string& path, const std::string& bytes,
                                    const std::function<void(WriteStep)>& at_step) {
  auto step = [&at_step](WriteStep s) {
    if (at_step) at_step(s);
  };
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(why("cannot write", temporary));
  step(WriteStep::temporary_opened);
  const std::string_view all(bytes);
  // Written in two halves so that at_step can be called with part of the bytes in the file. For 5
  // bytes the halves are 2 and 3.
  bool ok = write_all(fd, all.substr(0, all.size() / 2));
  step(WriteStep::half_written);
  // The fsync comes before the rename; otherwise the new name could reach the disk ahead of its
  // contents.
  ok = ok && write_all(fd, all.substr(all.size() / 2)) && ::fsync(fd) == 0;
  const std::string failure = ok ? std::string() : why("cannot write", temporary);
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    return fail(failure);
  }
  step(WriteStep::written_and_synced);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string text = why("cannot replace", path);
    ::unlink(temporary.c_str());
    return fail(text);
  }
  step(WriteStep::renamed);
  sync_folder(parent_of(path));
  return {};
}

Result<std::string> PosixFiles::move_aside(const std::string& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string aside = path + ".unreadable-" + std::to_string(stamp);
  // rename would silently replace an existing target, so a taken name gets -1, -2 and so on. This
  // matters when two files are moved aside within one second.
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n)
    aside = path + ".unreadable-" + std::to_string(stamp) + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail(why("cannot move aside", path));
  sync_folder(parent_of(path));
  return aside;
}

Status PosixFiles::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(why("cannot delete", path));
  }
  sync_folder(parent_of(path));
  return {};
}

std::unique_ptr<FileAccess> platform_files() { return std::make_unique<PosixFiles>(); }

}  // namespace dorvex::store
