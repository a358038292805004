// Built by the layering tests with one capability's include paths: the first include must be
// found and the second must not, since the capabilities sit below the host.
#include "common/result.h"
#include "host/bridge.h"
