/*
 * Switches the start at login on and off through a desktop entry in the user's autostart folder.
 * The file itself is the only state: its presence means on, whatever it contains, and removing it
 * means off. Switching on writes the entry anew with the path of the running executable, quoted
 * for the Exec key.
 */
#include "host/platform/linux/xdg_autostart.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/app_definition.h"

namespace dorvex {
namespace {

// The Exec key's own quoting, then the escapes of a desktop entry's string value on top.
std::string exec_value(const std::string& program) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  if (program.find_first_of(kReserved) == std::string::npos) {
    arg = program;
  } else {
    arg = "\"";
    for (char c : program) {
      // Inside double quotes these four still need a backslash: a$b becomes "a\$b" here.
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += "\"";
  }
  // The second pass runs over the finished argument, so it also doubles the backslashes just
  // added: "a\$b" ends as "a\\$b", and one backslash in the path ends as four.
  std::string value;
  for (char c : arg) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";  // field codes start with %
    } else {
      value += c;
    }
  }
  return value;
}

std::string running_program() {
  gchar* path = g_file_read_link("/proc/self/exe", nullptr);
  // With the link unreadable, the entry holds a bare name, to be looked up in PATH at login.
  if (path == nullptr) return "dorvex";
  std::string out(path);
  g_free(path);
  return out;
}

}  // namespace

std::string autostart_entry_path() {
  return std::string(g_get_user_config_dir()) + "/autostart/" + std::string(kAppIdentifier) +
         ".desktop";
}

std::string autostart_entry(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Дорвекс\n"
         "Comment=Голосовой ввод\n"
         "Exec=" +
         exec_value(program) +
         "\n"
         "Icon=" +
         std::string(kAppIdentifier) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartSwitch xdg_autostart() {
  AutostartSwitch out;
  out.enabled = [] { return g_file_test(autostart_entry_path().c_str(), G_FILE_TEST_EXISTS); };
  out.set = [](bool on) -> Status {
    const std::string path = autostart_entry_path();
    if (!on) {
      // An entry that is already gone counts as removed, so switching off twice succeeds.
      if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail("cannot remove " + path + ": " + std::strerror(errno));
      return {};
    }
    gchar* dir = g_path_get_dirname(path.c_str());
    // A folder that already exists also gives 0 here.
    const bool made = g_mkdir_with_parents(dir, 0700) == 0;
    g_free(dir);
    if (!made) return fail("cannot create the folder of " + path);
    const std::string text = autostart_entry(running_program());
    GError* error = nullptr;
    // Written to a temporary file and renamed: a session starting meanwhile never reads half.
    if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
      std::string why = error ? error->message : path;
      if (error) g_error_free(error);
      return fail("cannot write " + path + ": " + why);
    }
    return {};
  };
  return out;
}

}  // namespace dorvex
