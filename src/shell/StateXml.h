#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

// Preparing a parameter document (host state or preset file) for the tree's replaceState.
//
// A stored value that is not a finite single-precision number cannot have been written by
// Halvrin and would reach the engine as a NaN or an infinity, so its entry is dropped. The tree
// would reset every parameter the document does not name to its default; a parameter without an
// entry is meant to keep its value, so the current value is filled in for each of them.
inline void prepareForRestore (juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();
        if (child->hasAttribute ("value"))
        {
            const double v = child->getDoubleAttribute ("value");
            if (! std::isfinite (v) || ! std::isfinite ((float) v))
                root.removeChildElement (child, true);
        }
        child = next;
    }

    const auto current = parameters.copyState();
    for (const auto& entry : current)
    {
        const auto id = entry.getProperty ("id").toString();
        if (id.isNotEmpty() && root.getChildByAttribute ("id", id) == nullptr)
            if (auto xml = entry.createXml())
                root.addChildElement (xml.release());
    }
}
