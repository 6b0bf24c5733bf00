/*
 * Turns preset names, preset files and id=value strings into parameter changes on a hosted
 * plug-in, and reports the values that result. The constructor resolves each id in the table to a
 * parameter, and the other methods address parameters by that same table index. Factory presets,
 * XML presets and assignments end in change() with a normalised value; a VST3 preset bypasses it
 * and hands over a whole component state. Names, containers and assignments are checked before the
 * first change, so a Failure from those checks leaves the plug-in as it was. Single entries of an
 * XML preset that cannot be used are skipped instead.
 */
#include "Controls.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>
#include <public.sdk/source/vst/vstpresetfile.h>

#include <cstring>

#include "Failure.h"
#include "Host.h"
#include "shell/OutsideXml.h"
#include "editor/PresetTable.h"

namespace render
{
namespace
{
std::string quoted (const juce::String& s) { return "'" + s.toStdString() + "'"; }

int indexOf (const juce::String& id) { return params::indexOf (id.toRawUTF8()); }

std::string knownIds()
{
    std::string out;
    for (int i = 0; i < params::count; ++i)
        out += (i > 0 ? ", " : "") + std::string (params::ids[i]);
    return out;
}

// A plain decimal number, all of it (the framework's own parsing accepts trailing junk).
bool number (const juce::String& text, double& result)
{
    const auto s = text.trim().toStdString();
    // Without this test an empty string would count as 0: strtod consumes nothing, so end would
    // equal both the start and the finish of the text.
    if (s.empty())
        return false;
    char* end = nullptr;
    result = std::strtod (s.c_str(), &end);
    // Text such as "12dB" fails because strtod stops after two of its four characters; "inf" and
    // "nan" are consumed whole and fail the finite test.
    return end == s.c_str() + s.size() && std::isfinite (result);
}
} // namespace

juce::String presetList()
{
    juce::String out;
    for (const auto& p : presets::table)
        out << p.name << "\n";
    return out;
}

Controls::Controls (juce::AudioPluginInstance& instance) : plugin (instance)
{
    // The array holds raw pointers that this class never frees, and the instance is held by
    // reference, so the instance has to outlive this object.
    for (int i = 0; i < params::count; ++i)
    {
        parameters[(size_t) i] = host::parameter (plugin, params::ids[i]);
        if (parameters[(size_t) i] == nullptr)
            throw Failure ("the plug-in has no parameter " + quoted (params::ids[i]));
    }
}

bool Controls::isDiscrete (int index) const { return params::table[index].kind != params::Kind::knob; }

// The texts of each legal state of a choice or switch, lowest first.
juce::StringArray Controls::choices (int index) const
{
    juce::StringArray out;
    const auto& entry = params::table[index];
    for (int k = 0; k < entry.textCount; ++k)
        out.add (entry.texts[k]);
    return out;
}

float Controls::normalisedFor (int index, float value) const
{
    auto& p = parameter (index);
    if (isDiscrete (index))
    {
        // Choices and switches go by the text of their state, so the plug-in's own mapping
        // decides where the state lies.
        const auto names = choices (index);
        // Rounds to the nearest state and limits to the ends: with three states, 1.6 gives state 2
        // and 7 also gives 2. A discrete entry needs at least one text, or the limits would cross.
        const int k = juce::jlimit (0, names.size() - 1, (int) std::lround (value));
        return p.getValueForText (names[k]);
    }
    // Nine significant digits are enough to carry a float through text unchanged. Knob values get
    // no range check here, unlike in normalisedForText; the plug-in's conversion decides what an
    // outlying value becomes.
    char text[32];
    std::snprintf (text, sizeof (text), "%.9g", (double) value);
    return p.getValueForText (text);
}

float Controls::normalisedForText (int index, const juce::String& typed) const
{
    const juce::String id = params::ids[index];
    const auto text = typed.trim();
    auto& p = parameter (index);

    if (isDiscrete (index))
    {
        // Three readings are tried in turn: the state's own text, an on/off word, then a state
        // number. An earlier match wins, so a state whose text is itself a digit is found by text
        // and not by position.
        const auto names = choices (index);
        int k = -1;
        for (int j = 0; j < names.size(); ++j)
            if (names[j].equalsIgnoreCase (text))
                k = j;
        // On/off words apply only where there are exactly two states, and they rely on the upper
        // one, index 1, being "on".
        if (k < 0 && names.size() == 2)
        {
            if (text.equalsIgnoreCase ("on") || text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes"))
                k = 1;
            if (text.equalsIgnoreCase ("off") || text.equalsIgnoreCase ("false") || text.equalsIgnoreCase ("no"))
                k = 0;
        }
        // Digits only, so "1.0" and "-1" are refused. With three states "2" selects the last and
        // "3" falls through to the Failure. Empty text passes containsOnly, but number() turns it
        // down.
        double v = 0;
        if (k < 0 && text.containsOnly ("0123456789") && number (text, v) && v < names.size())
            k = (int) v;
        if (k < 0)
            throw Failure ("value " + quoted (text) + " is not one of " + names.joinIntoString (", ").toStdString()
                           + " for " + id.toStdString());
        return p.getValueForText (names[k]);
    }

    double v = 0;
    if (! number (text, v))
        throw Failure ("value " + quoted (text) + " for " + id.toStdString() + " is not a number");
    // The slack is a millionth of the span, so a limit typed with a small rounding error still
    // passes: for a range of 0 to 100 it is 0.0001, which admits 100.00005 and refuses 100.001.
    const double lowest = params::table[index].minimum;
    const double highest = params::table[index].maximum;
    const double slack = 1e-6 * (highest - lowest);
    if (v < lowest - slack || v > highest + slack)
        throw Failure ("value " + text.toStdString() + " for " + id.toStdString() + " is out of range ("
                       + p.getText (0.0f, 64).toStdString() + " to " + p.getText (1.0f, 64).toStdString() + ")");
    return p.getValueForText (text);
}

void Controls::change (int index, float normalised)
{
    // The begin and end calls have to stay paired around the set, which also notifies the
    // parameter's listeners.
    auto& p = parameter (index);
    p.beginChangeGesture();
    p.setValueNotifyingHost (normalised);
    p.endChangeGesture();
}

void Controls::applyPreset (const juce::String& name)
{
    // The id counts from 1, so 0 can mean "not found" and also keeps both loops running. The exact
    // pass goes first, so a name differing from another only in case still finds its own preset.
    int id = 0;
    for (int i = 0; i < presets::count && id == 0; ++i)
        if (name == presets::table[i].name)
            id = i + 1;
    for (int i = 0; i < presets::count && id == 0; ++i)
        if (name.trim().equalsIgnoreCase (presets::table[i].name))
            id = i + 1;
    if (id == 0)
    {
        juce::StringArray names;
        for (const auto& p : presets::table)
            names.add (p.name);
        throw Failure ("unknown preset " + quoted (name)
                       + " (factory presets: " + names.joinIntoString (", ").toStdString() + ")");
    }

    // A preset may have at most 64 steps, the room in this array. They are applied in the order
    // given, so a later step overrides an earlier one, such as a reset, on the same parameter.
    presets::Step steps[64];
    const int n = presets::steps (id, steps);
    for (int k = 0; k < n; ++k)
    {
        const auto& s = steps[k];
        change (s.index, s.toDefault ? parameter (s.index).getDefaultValue() : normalisedFor (s.index, s.value));
    }
}

void Controls::applyVstPreset (const juce::File& file, const juce::MemoryBlock& bytes,
                               const juce::String& componentClass)
{
    // The SDK's own reader for the container; the component state inside is the plug-in's, and
    // the plug-in checks it as it checks any state a host hands it.
    const auto name = file.getFullPathName().toStdString();
    // The stream reads the caller's memory in place, without a copy, so bytes must stay alive and
    // unchanged while preset is in use. The cast only satisfies the constructor's type.
    Steinberg::MemoryStream stream (const_cast<void*> (bytes.getData()), (Steinberg::TSize) bytes.getSize());
    Steinberg::Vst::PresetFile preset (&stream);
    if (! preset.readChunkList())
        throw Failure (name + " is not a VST3 preset file (damaged)");
    Steinberg::TUID tuid;
    preset.getClassID().toTUID (tuid);
    // The text compared is 32 lower-case hex digits without spaces, and case matters. An empty
    // componentClass skips the check.
    if (componentClass.isNotEmpty() && juce::String::toHexString (tuid, 16, 0) != componentClass)
        throw Failure (name + " is a VST3 preset of another plug-in");
    // Negative values are ruled out before the casts, so the unsigned sum cannot wrap. In a file
    // of 1000 bytes, an entry at 900 with size 200 ends at 1100 and is refused.
    const auto* entry = preset.getEntry (Steinberg::Vst::kComponentState);
    if (entry == nullptr || entry->offset < 0 || entry->size <= 0
        || (juce::uint64) entry->offset + (juce::uint64) entry->size > (juce::uint64) bytes.getSize())
        throw Failure (name + " is a VST3 preset without a component state");
    juce::MemoryBlock component (static_cast<const char*> (bytes.getData()) + entry->offset, (size_t) entry->size);

    // Handed over as the hosting code's own saved state, so that its parameter copies follow.
    juce::XmlElement state ("VST3PluginState");
    // toBase64Encoding writes JUCE's own form, with the size in front and a different alphabet, so
    // a standard base-64 encoder cannot replace it.
    state.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
    juce::MemoryBlock hosted;
    juce::AudioProcessor::copyXmlToBinary (state, hosted);
    plugin.setStateInformation (hosted.getData(), (int) hosted.getSize());
}

void Controls::applyPresetFile (const juce::File& file, const juce::String& componentClass)
{
    const auto name = file.getFullPathName().toStdString();
    if (! file.existsAsFile())
        throw Failure ("no such preset file: " + name);
    // A preset file is outside input: it gets the same checks as in the editor before the
    // framework's parser sees it.
    juce::MemoryBlock bytes;
    juce::String text;
    // The size is tested before loading, so a file over 1,048,576 bytes is never read into memory.
    if (file.getSize() > (1 << 20) || ! file.loadFileAsData (bytes))
        throw Failure (name + " is not a preset file (unreadable or too large)");
    // The content picks the format, not the file extension. The length test keeps memcmp inside
    // the block.
    if (bytes.getSize() >= 4 && std::memcmp (bytes.getData(), "VST3", 4) == 0)
    {
        applyVstPreset (file, bytes, componentClass);
        return;
    }
    if (! decodeXmlFile (bytes.getData(), bytes.getSize(), text) || ! readableXml (text, maximumXmlDepth))
        throw Failure (name + " is not a preset file (not XML)");
    auto xml = juce::parseXML (text);
    if (xml == nullptr)
        throw Failure (name + " is not a preset file (not XML)");
    if (xml->getTagName() != "Halvrin")
        throw Failure (name + " is not a Halvrin preset (its root is <" + xml->getTagName().toStdString() + ">)");

    // As the editor's load does: values for the parameters the file names, unknown ids and
    // entries without a plain finite number ignored, values limited to the parameter's range.
    for (auto* e : xml->getChildWithTagNameIterator ("PARAM"))
    {
        const int index = indexOf (e->getStringAttribute ("id"));
        const auto value = e->getStringAttribute ("value");
        if (index < 0 || ! plainNumber (value.toRawUTF8(), (size_t) value.getNumBytesAsUTF8()))
            continue;
        // The finite test follows the narrowing because a double beyond about 3.4e38 does not fit
        // a float. If an id occurs twice, the later entry stands.
        const float v = (float) value.getDoubleValue();
        if (std::isfinite (v))
            change (index, normalisedFor (index, v));
    }
}

void Controls::applySet (const juce::String& assignment)
{
    if (! assignment.containsChar ('='))
        throw Failure ("--set needs id=value, got " + quoted (assignment));
    // Only the first "=" splits, so a value may contain others. Spaces around the id go here,
    // those around the value in normalisedForText.
    const auto id = assignment.upToFirstOccurrenceOf ("=", false, false).trim();
    const auto value = assignment.fromFirstOccurrenceOf ("=", false, false);
    const int index = indexOf (id);
    if (index < 0)
        throw Failure ("unknown parameter " + quoted (id) + " (parameters: " + knownIds() + ")");
    change (index, normalisedForText (index, value));
}

juce::String Controls::describe() const
{
    juce::String out;
    for (int i = 0; i < params::count; ++i)
    {
        const float v = parameter (i).getValue();
        char number[32];
        std::snprintf (number, sizeof (number), "%.9g", (double) v);
        out << params::ids[i] << "\t" << number << "\t" << parameter (i).getText (v, 64) << "\n";
    }
    return out;
}
}
