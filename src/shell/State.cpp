#include "shell/Plugin.h"

#include <cmath>

#include "shell/OutsideXml.h"
#include "shell/StateLimit.h"

namespace
{
const juce::Identifier figureNames[3] = { "matchInput", "matchBefore", "matchAfter" };

// A loudness figure from outside is trusted only when it is a plausible mean power.
bool plausible (double figure)
{
    return std::isfinite (figure) && figure >= 0.0 && figure <= 1000000.0;
}

// Whether the matching gain two figures imply, the square root of their ratio, is one the
// level matcher can reach: at most 24 dB up or down (the matcher's own limits). A ratio with a
// zero in it implies no reachable gain either: the matcher would take the missing figure up from
// nothing while the other holds, and swing to its limit.
bool reachable (double input, double stage)
{
    constexpr float lowest = 0.06309148f, highest = 15.85f;
    const auto gain = (float) std::sqrt (input / stage);
    return gain >= lowest && gain <= highest;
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
    if (stateTooLarge (sizeInBytes))
        return;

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

    // The three figures describe one moment of one signal. A set whose implied boost or cut lies
    // beyond what the matcher can reach cannot have been measured by it; it is dropped whole, as
    // if the state had carried no figures (the matcher then measures afresh).
    const bool none = figures[0] == 0.0 && figures[1] == 0.0 && figures[2] == 0.0;
    if (! none && (! reachable (figures[0], figures[1]) || ! reachable (figures[0], figures[2])))
        figures[0] = figures[1] = figures[2] = 0.0;

    // The figures are off the element by now, so they never become tree properties.
    parameters.replaceState (prepareForRestore (*xml, parameters));
    undoManager.clearUndoHistory(); // the editor's history belonged to the settings just replaced
    engine.levelMatch.restore (figures);
}
