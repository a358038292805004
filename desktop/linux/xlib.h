#pragma once
// Xlib defines `Status` as a macro, which would rename dorvex::Status in every file that sees it.
// Xlib is included through here only.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
