#pragma once

#include <juce_graphics/juce_graphics.h>

// Framework-version differences kept in one place.
namespace compat
{
// A bold font of the default typeface at the given height.
inline juce::Font boldFont (float height)
{
#if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height, juce::Font::bold));
#else
    return juce::Font (height, juce::Font::bold);
#endif
}

// A plain font of the default typeface at the given height.
inline juce::Font plainFont (float height)
{
#if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height, juce::Font::plain));
#else
    return juce::Font (height, juce::Font::plain);
#endif
}
}
