#include "host/platform/linux/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace dorvex {
namespace {

using Clock = std::chrono::steady_clock;

// A first client that is still starting may not listen yet; one that is stuck must not keep a
// second start waiting for ever.
constexpr std::chrono::seconds kReachLimit{5};
constexpr char kActivate[] = "activate\n";
constexpr char kDone[] = "ok\n";

std::string display_key(const std::string& display) {
  std::string key;
  for (char c : display) key += (g_ascii_isalnum(c) || c == '.') ? c : '_';
  return key.empty() ? "_" : key;
}

bool make_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

struct Listener {
  int fd;
  std::function<void()> on_activate;
};

gboolean on_connection(gint fd, GIOCondition, gpointer data) noexcept {
  auto* listener = static_cast<Listener*>(data);
  const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return G_SOURCE_CONTINUE;
  // The request is one short line; a peer that sends nothing is not waited on for long.
  pollfd p{peer, POLLIN, 0};
  char buf[32] = {};
  if (poll(&p, 1, 1000) == 1 && read(peer, buf, sizeof buf - 1) > 0 &&
      std::strncmp(buf, kActivate, sizeof kActivate - 1) == 0) {
    try {
      listener->on_activate();
    } catch (...) {
    }
    (void)!write(peer, kDone, sizeof kDone - 1);
  }
  close(peer);
  return G_SOURCE_CONTINUE;
}

// Asks the first client to come forward; false when it could not be reached in time.
bool ask_first(const sockaddr_un& address) {
  const auto limit = Clock::now() + kReachLimit;
  while (Clock::now() < limit) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      bool answered = false;
      if (write(fd, kActivate, sizeof kActivate - 1) == sizeof kActivate - 1) {
        pollfd p{fd, POLLIN, 0};
        char buf[8] = {};
        answered = poll(&p, 1, 3000) == 1 && read(fd, buf, sizeof buf) > 0;
      }
      close(fd);
      return answered;
    }
    close(fd);
    g_usleep(100 * 1000);
  }
  return false;
}

}  // namespace

Result<InstanceRole> claim_instance(const std::string& folder, const std::string& display,
                                    std::function<void()> on_activate) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return fail("cannot create " + folder);
  const std::string base = folder + "/instance-" + display_key(display);
  sockaddr_un address;
  if (!make_address(base + ".sock", address)) return fail("the path " + base + " is too long");

  // The lock, not the socket, decides: it goes with its process however that ends, so a socket
  // left behind by a crash never keeps the next start out.
  const int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return fail("cannot open " + base + ".lock: " + std::strerror(errno));
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    close(lock);
    if (why != EWOULDBLOCK) return fail("cannot lock " + base + ".lock: " + std::strerror(why));
    ask_first(address);
    return InstanceRole::second;
  }

  unlink(address.sun_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    close(lock);
    return fail("cannot listen on " + std::string(address.sun_path) + ": " + why);
  }
  // Both stay open for the life of the process: the lock marks it as the client.
  g_unix_fd_add(fd, G_IO_IN, on_connection, new Listener{fd, std::move(on_activate)});
  return InstanceRole::first;
}

}  // namespace dorvex
