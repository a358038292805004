// Addresses go to GIO's default handler for their scheme: it starts the handler with the address
// as one argument of its command line, never through a shell.
#include "host/platform/linux/opener_linux.h"

#include <gio/gio.h>

namespace dorvex {

Status open_with_default_handler(const std::string& address, std::span<const EnvChange> changes) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& change : changes) {
    if (change.value)
      g_app_launch_context_setenv(context, change.name.c_str(), change.value->c_str());
    else
      g_app_launch_context_unsetenv(context, change.name.c_str());
  }
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(address.c_str(), context, &error);
  g_object_unref(context);
  if (opened) return {};
  std::string text = error ? error->message : "the address could not be opened";
  if (error) g_error_free(error);
  return fail(text);
}

Status open_with_default_handler(const std::string& address) {
  return open_with_default_handler(address, {});
}

}  // namespace dorvex
