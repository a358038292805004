// Addresses go to GIO's default handler for their scheme: it starts the handler with the address
// as one argument of its command line, never through a shell.
#include <gio/gio.h>

#include "host/opener.h"

namespace dorvex {

Status open_with_default_handler(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "the address could not be opened";
  if (error) g_error_free(error);
  return fail(text);
}

}  // namespace dorvex
