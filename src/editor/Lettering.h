#pragma once

#include <juce_graphics/juce_graphics.h>

#include <iomanip>
#include <locale>
#include <sstream>

#include "editor/Compat.h"

// The editor's numbers and its one way of drawing a text.
namespace lettering
{
// v with exactly one digit after the point, whatever the host's locale.
inline juce::String oneDecimal (double v)
{
    std::ostringstream s;
    s.imbue (std::locale::classic());
    s << std::fixed << std::setprecision (1) << v;
    return s.str();
}

// v in the stream's default notation: six significant digits, no trailing zeros.
inline juce::String plain (double v)
{
    std::ostringstream s;
    s.imbue (std::locale::classic());
    s << v;
    return s.str();
}

// A bold text in a box 22 pixels high at (x, y), centred in it or at its left, cut short with an
// ellipsis when it does not fit.
inline void paint (juce::Graphics& g, const juce::String& s, int x, int y, int width, juce::Colour colour, float height,
                   bool centred)
{
    g.setColour (colour);
    g.setFont (compat::boldFont (height));
    g.drawText (s, x, y, width, 22, centred ? juce::Justification::centred : juce::Justification::centredLeft, true);
}
} // namespace lettering
