/*
 * Asks sway for its window tree over a Unix socket and finds the focused node in it. Each question
 * opens a new connection and blocks the caller, within send and receive time limits. A failure on
 * the way becomes an empty payload, then nullopt, and the blocker lets the paste go on in that
 * case.
 */
#include "inject/platform/linux/sway_focus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "inject/platform/linux/pipe_io.h"

namespace dorvex::inject {
namespace {

// Listed as characters so that there is no closing NUL: sizeof is 6, and the header 6 + 4 + 4 = 14
// bytes.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    // Zero means the peer closed, a negative result an error or the time limit; either way the
    // buffer may be partly filled.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One request and its answer's payload; empty on any failure.
std::string ask(const std::string& socket_path, std::uint32_t type) {
  sockaddr_un address{};
  // A path of exactly the buffer's size is refused too, since the closing NUL is copied with it.
  if (socket_path.size() >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Asked on the main thread before a paste: a compositor that does not answer must not hang it.
  timeval limit{0, 500000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string payload;
  char header[sizeof kMagic + 8];
  std::memcpy(header, kMagic, sizeof kMagic);
  // The request has no payload, so its length field is 0; length and type go in the machine's byte
  // order.
  const std::uint32_t empty = 0;
  std::memcpy(header + sizeof kMagic, &empty, 4);
  std::memcpy(header + sizeof kMagic + 4, &type, 4);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write_all(fd, std::string_view(header, sizeof header)) &&
      read_all(fd, header, sizeof header) && std::memcmp(header, kMagic, sizeof kMagic) == 0) {
    std::uint32_t size = 0;
    std::memcpy(&size, header + sizeof kMagic, 4);
    payload.resize(size);
    // A reply cut short is dropped whole rather than parsed.
    if (!read_all(fd, payload.data(), size)) payload.clear();
  }
  close(fd);
  return payload;
}

// Searches depth first, tiled children before floating ones. The result points into the given tree
// and is valid only while that tree lives.
const nlohmann::json* focused_node(const nlohmann::json& node) {
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    auto it = node.find(children);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it)
      if (const auto* found = focused_node(child)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<bool> sway_window_focused(const std::string& socket_path) {
  const std::string tree = ask(socket_path, kGetTree);
  // With exceptions off, bad or empty input gives a discarded value, tested next.
  const nlohmann::json root = nlohmann::json::parse(tree, nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  const nlohmann::json* focused = focused_node(root);
  if (!focused) return std::nullopt;
  const std::string type = focused->value("type", "");
  return type == "con" || type == "floating_con";
}

LandingBlocker sway_focus_blocker(std::string socket_path) {
  return [socket_path = std::move(socket_path)]() -> std::optional<std::string> {
    // An empty optional does not equal false, so only a definite "no window" blocks the paste.
    if (sway_window_focused(socket_path) == false) return std::string(kNoTargetText);
    return std::nullopt;
  };
}

}  // namespace dorvex::inject
