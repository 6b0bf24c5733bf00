#include "shell/Plugin.h"

#include <cmath>

#include "shell/OutsideXml.h"
#include "shell/StateLimit.h"

namespace
{
const juce::Identifier figureNames[3] = { "matchInput", "matchBefore", "matchAfter" };

// The layout of the saved state. A state without the attribute (saved before it existed) is
// version 1, which is also what is written now: the parameters by ID in their own units and the
// matcher's three figures. A layout that changes what a saved value means takes the next number,
// and the restore reads older numbers as they were meant. (The restore takes only the parameters
// and the figures from the root, so while every version reads alike it needs no look at it.)
const juce::Identifier versionName { "version" };
constexpr int stateVersion = 1;

// A loudness figure from outside is trusted only when it is a plausible mean power. The input
// figure is the K-weighted power of the unprocessed input summed over two channels: a
// full-scale square wave measures about 0.93 on each, so 4 leaves room for hot floating-point
// input and nothing a real signal cannot reach. The stage figures come after the input,
// drive, wet and output gains and may be far louder.
bool plausible (double figure, double highest) { return std::isfinite (figure) && figure >= 0.0 && figure <= highest; }

constexpr double highestInput = 4.0, highestStage = 1000000.0;

// The matching gain two figures imply, the square root of their ratio, in dB.
double impliedDb (double input, double stage) { return 10.0 * std::log10 (input / stage); }
}

void Halvrin::getStateInformation (juce::MemoryBlock& destination)
{
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;
    xml->setAttribute (versionName, stateVersion);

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
        const double stored =
            plainNumber (text.toRawUTF8(), (size_t) text.getNumBytesAsUTF8()) ? text.getDoubleValue() : -1.0;
        xml->removeAttribute (figureNames[i]);
        figures[i] = plausible (stored, i == 0 ? highestInput : highestStage) ? (double) (float) stored : 0.0;
    }

    // The three figures describe one moment of one signal. A set that would have the boost
    // raise the mix by more than the matcher can (its limit, 24 dB) cannot have been measured by it, and
    // would be heard as a burst: it is dropped whole, as if the state had carried no figures
    // (the matcher then measures afresh). A cut beyond its limit only means the clip stage was
    // driven hard; the matcher applies it at the limit. A set with a zero in it is dropped too:
    // the matcher would take the missing figure up from nothing while the others hold.
    const bool none = figures[0] == 0.0 && figures[1] == 0.0 && figures[2] == 0.0;
    const bool complete = figures[0] > 0.0 && figures[1] > 0.0 && figures[2] > 0.0;
    if (! none && (! complete || impliedDb (figures[0], figures[1]) > 20.0 * std::log10 (LevelMatch::highestGain)))
        figures[0] = figures[1] = figures[2] = 0.0;

    // The figures are off the element by now, so they never become tree properties.
    parameters.replaceState (prepareForRestore (*xml, parameters));
    undoManager.clearUndoHistory(); // the editor's history belonged to the settings just replaced
    engine.levelMatch.restore (figures);
    // The restored quality's latency, at once (a state never arrives on the audio thread).
    latencyWatch.report (latencyNow());
}
