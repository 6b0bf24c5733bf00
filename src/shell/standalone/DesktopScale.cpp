/*
 * Parses the X server's resource string into a window scale and hands it to JUCE's desktop.
 * followDesktopScale consults JUCE's primary display first and opens a short X connection of its
 * own only when that display's scale is not above 1. scaleFromResources touches neither X nor
 * JUCE; its 0 leaves the global scale factor as it was.
 */
#include "shell/standalone/DesktopScale.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

double scaleFromResources (const char* resources)
{
    if (resources == nullptr)
        return 0.0;
    // One resource per line, "name:\tvalue"; the last Xft.dpi wins, as for the X resource manager.
    double dpi = 0.0;
    for (const char* line = resources; *line != 0;)
    {
        const char* end = std::strchr (line, '\n');
        const auto length = end != nullptr ? (size_t) (end - line) : std::strlen (line);
        constexpr const char name[] = "Xft.dpi:";
        if (length > sizeof (name) - 1 && std::strncmp (line, name, sizeof (name) - 1) == 0)
        {
            // Zero-filled and given at most 31 characters, so strtod meets a terminator inside
            // this line's value.
            char value[32] {};
            std::memcpy (value, line + sizeof (name) - 1, std::min (length - (sizeof (name) - 1), sizeof (value) - 1));
            char* rest = nullptr;
            const double read = std::strtod (value, &rest);
            while (rest != nullptr && (*rest == ' ' || *rest == '\t'))
                ++rest;
            if (rest != value && rest != nullptr && *rest == 0)
                dpi = read;
        }
        line += length + (end != nullptr ? 1 : 0);
    }
    return std::isfinite (dpi) && dpi >= 48.0 && dpi <= 480.0 ? dpi / 96.0 : 0.0;
}

void followDesktopScale()
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr || display->scale > 1.0)
        return; // the framework found the desktop's scale itself

    double scale = 0.0;
    if (auto* x = XOpenDisplay (nullptr))
    {
        // The string belongs to the connection, so it is parsed before the display closes.
        scale = scaleFromResources (XResourceManagerString (x));
        XCloseDisplay (x);
    }
    // 97 dpi gives about 1.0104 and is applied; 96 gives 1.0 and is not.
    if (scale > 0.0 && std::abs (scale - 1.0) > 0.01)
        juce::Desktop::getInstance().setGlobalScaleFactor ((float) scale);
}
