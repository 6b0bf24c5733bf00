#pragma once

// The standalone window's scale on a high-density desktop.
//
// JUCE 7.0.5 on Linux takes a display's scale from the XSETTINGS window-scaling factor, from
// GNOME's or Ubuntu's scaling settings, or else from the monitor's physical size rounded to a
// whole multiple of 96 dpi; it never reads Xft.dpi, the X resource through which most desktops
// (and `xrdb`) state the font and window scale. At Xft.dpi 192 the window therefore opened at
// 96-dpi size, half as large on the screen as intended. Where the framework itself finds no scale
// above 1, the standalone takes Xft.dpi / 96 as the framework's global scale factor (every window
// of the program is then that much larger in pixels, the same physical size as at 96 dpi).

// Reads the desktop's scale and applies it; call on the message thread before the window opens.
void followDesktopScale();

// The scale Xft.dpi asks for in an X resource string ("Xft.dpi:\t192\n..."): dpi / 96, or 0 when
// the string names no Xft.dpi or one outside 48 to 480 dpi.
double scaleFromResources (const char* resources);
