// The clipboard keeper on its own, as the client runs it at its end: reads a text from standard
// input and serves it as the clipboard until another client takes the clipboard.
#include "inject/platform/linux/wayland_paste.h"

int main() { return dorvex::inject::run_clipboard_keeper(""); }
