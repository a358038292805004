/*
 * Only prints to stderr that the keyboard hook was not installed.
 */
#include <cstdio>

#include "hotkey/keyboard_hook.h"

namespace dorvex {
void install_keyboard_hook(AppHandle) { std::fputs("[Dorvex] Failed to install keyboard hook\n", stderr); }
}  // namespace dorvex
