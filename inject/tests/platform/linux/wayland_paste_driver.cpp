// The wlroots paste on the session's compositor, driven line by line for wayland_paste_test.sh:
//   paste TEXT   pastes TEXT (\t and \n escaped) into the focused window, answers "pasted" or
//                "failed <reason>"
//   copy TEXT    puts TEXT on the clipboard to stay, answers "copied" or "failed <reason>"
//   quit         hands the clipboard over as the client does at its end, answers "bye" and ends
// It prints "ready" once its virtual keyboard exists: like a real keyboard, that one keyboard
// stays for the whole session. Without a compositor that has the protocols it prints
// "unavailable <reason>" and ends with 3.
//   wayland_paste_driver KEEPER-COMMAND...
#include <glib-unix.h>
#include <glib.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "inject/platform/linux/wayland_paste.h"

namespace {

struct Driver {
  std::unique_ptr<dorvex::Paste> paste;
  GMainLoop* loop = nullptr;
  std::string line;
};

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

void answer(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void handle(Driver& d, const std::string& line) {
  if (line.rfind("paste ", 0) == 0) {
    d.paste->inject_text(unescape(line.substr(6)),
                         [](dorvex::Status s) { answer(s ? "pasted" : "failed " + s.error()); });
  } else if (line.rfind("copy ", 0) == 0) {
    const dorvex::Status s = d.paste->copy_text(unescape(line.substr(5)));
    answer(s ? "copied" : "failed " + s.error());
  } else if (line == "quit") {
    d.paste->keep_clipboard_at_exit();
    answer("bye");
    g_main_loop_quit(d.loop);
  }
}

gboolean on_input(gint fd, GIOCondition, gpointer data) noexcept {
  auto& d = *static_cast<Driver*>(data);
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    g_main_loop_quit(d.loop);
    return G_SOURCE_REMOVE;
  }
  d.line.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = d.line.find('\n')) != std::string::npos;) {
    const std::string one = d.line.substr(0, end);
    d.line.erase(0, end + 1);
    handle(d, one);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> keeper(argv + 1, argv + argc);
  auto parts = dorvex::inject::wlroots_paste_parts(dorvex::inject::connect_wayland(""), keeper);
  if (!parts) {
    answer("unavailable " + parts.error());
    return 3;
  }
  Driver d{dorvex::inject::assemble_paste(std::move(parts.value())),
           g_main_loop_new(nullptr, FALSE),
           {}};
  g_unix_fd_add(0, G_IO_IN, on_input, &d);
  answer("ready");
  g_main_loop_run(d.loop);
  g_main_loop_unref(d.loop);
  return 0;
}
