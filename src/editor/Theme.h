#pragma once

#include <juce_graphics/juce_graphics.h>

// The six theme colours. Lane A is always drawn in accentA, lane B in accentB.
inline const juce::Colour accentA { 0xff68ead1 };    // mint
inline const juce::Colour accentB { 0xffffb86b };    // amber
inline const juce::Colour background { 0xff101419 }; // near-black
inline const juce::Colour panel { 0xff1a2028 };      // dark slate
inline const juce::Colour foreground { 0xfff1f4fa }; // near-white
inline const juce::Colour muted { 0xffa1aebb };      // grey-blue
