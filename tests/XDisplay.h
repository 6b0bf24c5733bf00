#pragma once

// On a bare X server (Xvfb without a window manager) the window-manager atoms the framework
// looks up with "only if exists" are missing, and the first window then dies with BadAtom.
// Interning them up front, on a connection that stays open for the whole test run, makes the
// server look like a desktop with a window manager.

#include <X11/Xlib.h>

#include <cstdlib>

inline void prepareXDisplay()
{
    if (std::getenv ("DISPLAY") == nullptr)
        return;
    static Display* keeper = XOpenDisplay (nullptr);
    if (keeper == nullptr)
        return;
    const char* names[] = { "WM_PROTOCOLS",
                            "WM_TAKE_FOCUS",
                            "WM_DELETE_WINDOW",
                            "_NET_WM_PING",
                            "WM_CHANGE_STATE",
                            "WM_STATE",
                            "_NET_WM_WINDOW_TYPE",
                            "_NET_WM_STATE",
                            "_NET_WM_STATE_HIDDEN",
                            "_NET_FRAME_EXTENTS",
                            "_NET_WORKAREA",
                            "_MOTIF_WM_HINTS",
                            "_NET_WM_ALLOWED_ACTIONS",
                            "_NET_WM_WINDOW_TYPE_NORMAL",
                            "_NET_WM_WINDOW_TYPE_COMBO",
                            "_NET_WM_STATE_FULLSCREEN" };
    for (auto* name : names)
        XInternAtom (keeper, name, False);
    XSync (keeper, False);
}
