// Built by the layering test with the desktop transports' include paths: the first include must
// be found and the second must not, since the transports sit below the capabilities.
#include "desktop/linux/portal.h"
#include "inject/paste.h"
