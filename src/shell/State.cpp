#include "shell/Plugin.h"

#include <cmath>

#include "shell/OutsideXml.h"

namespace
{
const juce::Identifier figureNames[3] = { "matchInput", "matchBefore", "matchAfter" };

// A loudness figure from outside is trusted only when it is a plausible mean power.
bool plausible (double figure)
{
    return std::isfinite (figure) && figure >= 0.0 && figure <= 1000000.0;
}
}

void Halvrin::getStateInformation (juce::MemoryBlock& destination)
{
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;

    double figures[3];
    engine.levelMatch.read (figures);
    for (int i = 0; i < 3; ++i)
        xml->setAttribute (figureNames[i], (double) (float) figures[i]);

    copyXmlToBinary (*xml, destination);
}

void Halvrin::setStateInformation (const void* data, int sizeInBytes)
{
    // The block's text starts after the magic number and the length word; the framework reads
    // at most the stated length of it, as UTF-8. That same text must pass the checks first.
    if (data != nullptr && sizeInBytes > 8)
    {
        const auto* bytes = static_cast<const char*> (data);
        const auto stated = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
        const auto length = std::min (stated, (size_t) sizeInBytes - 8);
        if (! validUtf8 (bytes + 8, length)
            || ! readableXml (juce::String::fromUTF8 (bytes + 8, (int) length), maximumXmlDepth))
            return;
    }

    // The root must be exactly the tree's type (the framework's tag test ignores letter case).
    auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || xml->getTagName() != parameters.state.getType().toString())
        return;

    double figures[3];
    for (int i = 0; i < 3; ++i)
    {
        const auto text = xml->getStringAttribute (figureNames[i], "0");
        const double stored = plainNumber (text.toRawUTF8(), (size_t) text.getNumBytesAsUTF8()) ? text.getDoubleValue() : -1.0;
        xml->removeAttribute (figureNames[i]);
        figures[i] = plausible (stored) ? (double) (float) stored : 0.0;
    }

    // The figures are off the element by now, so they never become tree properties.
    parameters.replaceState (prepareForRestore (*xml, parameters));
    engine.levelMatch.restore (figures);
}
