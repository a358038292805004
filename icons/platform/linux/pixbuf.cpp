/*
 * Feeds a whole picture held in memory through a GdkPixbufLoader and returns the finished pixbuf
 * or one line of failure text; a missing loader, a failed write and a failed close share the same
 * cleanup.
 */
#include "icons/platform/linux/pixbuf.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace dorvex {

Result<GdkPixbuf*> decode_pixbuf(std::span<const unsigned char> bytes, const char* type) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  bool ok =
      loader != nullptr && gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // A loader is closed even after a failed write, which then reports nothing new.
  if (loader != nullptr) ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it gives out, so the caller's reference is taken before the loader
  // is released below.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  std::string text = error != nullptr ? error->message : "cannot decode the picture";
  if (error != nullptr) g_error_free(error);
  if (loader != nullptr) g_object_unref(loader);
  if (pixbuf == nullptr) return fail("cannot read the " + std::string(type) + " picture: " + text);
  return pixbuf;
}

}  // namespace dorvex
