#pragma once
// The compiled-in pictures read by gdk-pixbuf's own loaders.
#include <span>

#include "common/result.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace dorvex {

// Decodes `bytes` with the loader for `type` ("png", "ico"). A new reference for the caller, or
// the loader's failure text.
Result<GdkPixbuf*> decode_pixbuf(std::span<const unsigned char> bytes, const char* type);

}  // namespace dorvex
