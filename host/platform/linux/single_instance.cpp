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
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvex {
namespace {

using Clock = std::chrono::steady_clock;

// A first client that is still starting may not listen yet; one that is stuck must not keep a
// second start waiting for ever.
constexpr std::chrono::seconds kReachLimit{5};
constexpr char kActivate[] = "activate\n";
constexpr char kPushToTalk[] = "push-to-talk ";
constexpr char kDone[] = "ok\n";
constexpr char kRefused[] = "refused\n";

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
  std::function<bool(std::string_view)> on_push_to_talk;
};

gboolean on_connection(gint fd, GIOCondition, gpointer data) noexcept {
  auto* listener = static_cast<Listener*>(data);
  const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return G_SOURCE_CONTINUE;
  // The request is one short line; a peer that sends nothing is not waited on for long.
  pollfd p{peer, POLLIN, 0};
  char buf[32] = {};
  if (poll(&p, 1, 1000) == 1 && read(peer, buf, sizeof buf - 1) > 0) {
    const std::string_view request(buf);
    if (request == kActivate) {
      try {
        listener->on_activate();
      } catch (...) {
      }
      (void)!write(peer, kDone, sizeof kDone - 1);
    } else if (request.starts_with(kPushToTalk) && request.ends_with('\n')) {
      const std::string_view word =
          request.substr(sizeof kPushToTalk - 1, request.size() - sizeof kPushToTalk);
      bool taken = false;
      try {
        taken = listener->on_push_to_talk && listener->on_push_to_talk(word);
      } catch (...) {
      }
      const char* answer = taken ? kDone : kRefused;
      (void)!write(peer, answer, std::strlen(answer));
    }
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

// Whether a client holds the lock at `base`.lock.
bool client_runs(const std::string& base) {
  const int lock = open((base + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0) return false;
  const bool held = flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(lock);
  return held;
}

// One request to a running client; its answer line, or nullopt when it did not answer.
std::optional<std::string> ask(const std::string& base, std::string_view request) {
  sockaddr_un address;
  if (!make_address(base + ".sock", address)) return std::nullopt;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[16] = {};
    if (poll(&p, 1, 2000) == 1 && read(fd, buf, sizeof buf - 1) > 0) answer = buf;
  }
  close(fd);
  return answer;
}

}  // namespace

Status send_push_to_talk(const std::string& folder, const std::string& display,
                         std::string_view word) {
  std::string base = folder + "/instance-" + display_key(display);
  if (!client_runs(base)) {
    // A key binding's command may see another display name than the client (or none): the one
    // client of this user is meant then.
    std::vector<std::string> running;
    if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir)) {
        const std::string_view n(name);
        if (!n.starts_with("instance-") || !n.ends_with(".lock")) continue;
        const std::string candidate = folder + "/" + std::string(n.substr(0, n.size() - 5));
        if (client_runs(candidate)) running.push_back(candidate);
      }
      g_dir_close(dir);
    }
    if (running.size() != 1) return fail("no Dorvex client is running");
    base = running.front();
  }
  const std::optional<std::string> answer =
      ask(base, std::string(kPushToTalk) + std::string(word) + "\n");
  if (!answer) return fail("the running Dorvex client did not answer");
  if (*answer != kDone)
    return fail("the running Dorvex client refused \"" + std::string(word) + "\"");
  return {};
}

Result<InstanceRole> claim_instance(const std::string& folder, const std::string& display,
                                    std::function<void()> on_activate,
                                    std::function<bool(std::string_view)> on_push_to_talk) {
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
  g_unix_fd_add(fd, G_IO_IN, on_connection,
                new Listener{fd, std::move(on_activate), std::move(on_push_to_talk)});
  return InstanceRole::first;
}

}  // namespace dorvex
