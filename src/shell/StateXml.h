#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

#include "shell/XmlGuard.h"

// Preparing a parameter tree read from outside (host state or preset file) for replaceState.
//
// A stored value that is not a plain finite single-precision number cannot have been written by
// Halvrin and would reach the engine as a NaN or an infinity (or upset the framework's number
// reader), so its entry is dropped. The check reads each value exactly as the parameter tree will (a repeated attribute, for one,
// leaves its last value in the tree). The tree would reset every parameter the document does
// not name to its default; a parameter without an entry is meant to keep its value, so the
// current value is filled in for each of them.
inline juce::ValueTree prepareForRestore (const juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters)
{
    auto tree = juce::ValueTree::fromXml (root);
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        const auto child = tree.getChild (i);
        if (! child.hasProperty ("value"))
            continue;
        const auto& value = child.getProperty ("value");
        const auto text = value.toString();
        const bool usable = value.isString() ? plainNumber (text.toRawUTF8(), (size_t) text.getNumBytesAsUTF8())
                                                   && std::isfinite ((float) value)
                                             : std::isfinite ((float) value);
        if (! usable)
            tree.removeChild (i, nullptr);
    }

    const auto current = parameters.copyState();
    for (const auto& entry : current)
    {
        const auto id = entry.getProperty ("id");
        if (! tree.getChildWithProperty ("id", id).isValid())
            tree.appendChild (entry.createCopy(), nullptr);
    }
    return tree;
}
