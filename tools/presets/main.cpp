// halvrin-presets VST3_BUNDLE VST3_FOLDER LV2_PRESET_BUNDLE
//
// Writes the twelve factory presets as files that hosts' preset browsers list: one .vstpreset per
// preset into VST3_FOLDER, and an LV2 preset bundle (manifest.ttl, presets.ttl) at
// LV2_PRESET_BUNDLE. Each preset is made the way the editor makes it: a fresh instance of the built
// VST3, loaded through the framework's hosting code, gets the preset's steps (the reset, then the
// lanes, then the other settings) as gestures on its parameters; then the component's state is
// taken as a host would save it.
//
// The editor's presets never touch the gain staging and global switches (input, output, level
// match, bypass), so those four entries are left out of the saved parameters: a state that does
// not name a parameter leaves it as it is, so choosing a preset in a host's browser keeps them
// too. Everything else in the files is the plug-in's own state format, unchanged.

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>
#include <public.sdk/source/vst/vstpresetfile.h>

#include <cstdio>
#include <filesystem>

#include "Controls.h"
#include "Failure.h"
#include "Host.h"
#include "editor/PresetTable.h"

namespace
{
using render::Failure;

constexpr const char* pluginUri = "https://ovaudio.com/plugins/halvrin";

// "Kick body" → "kick-body": the last part of the preset's LV2 URI.
juce::String slug (const juce::String& name)
{
    juce::String out;
    for (auto c : name.toLowerCase())
        out << (juce::CharacterFunctions::isLetterOrDigit (c) ? juce::String::charToString (c) : juce::String ("-"));
    return out;
}

// The component state a host would save: the plug-in's block followed by the wrapper's trailer.
juce::MemoryBlock componentState (juce::AudioPluginInstance& plugin)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    plugin.getExtensions (visitor);
    auto* component = visitor.component;
    if (component == nullptr)
        throw Failure ("the hosted plug-in has no VST3 component");
    Steinberg::MemoryStream stream;
    if (component->getState (&stream) != Steinberg::kResultOk)
        throw Failure ("the component refused to save its state");
    return juce::MemoryBlock (stream.getData(), (size_t) stream.getSize());
}

// The plug-in's block from a component state, with the parameters a preset keeps taken out; the
// wrapper's trailer after the block goes to `trailer`.
juce::MemoryBlock presetState (const juce::MemoryBlock& state, juce::MemoryBlock& trailer)
{
    if (state.getSize() < 9)
        throw Failure ("the component's state is too short");
    const auto* bytes = static_cast<const char*> (state.getData());
    const auto blockSize = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4) + 9;
    auto xml = juce::AudioProcessor::getXmlFromBinary (bytes, (int) juce::jmin (blockSize, state.getSize()));
    if (xml == nullptr || blockSize > state.getSize())
        throw Failure ("the component's state is not the plug-in's block");

    int removed = 0;
    for (int i = xml->getNumChildElements(); --i >= 0;)
    {
        auto* e = xml->getChildElement (i);
        for (int k = 0; k < params::count; ++k)
            if (presets::keeps (k) && e->hasTagName ("PARAM") && e->getStringAttribute ("id") == params::ids[k])
            {
                xml->removeChildElement (e, true);
                ++removed;
                break;
            }
    }
    if (removed != 4)
        throw Failure ("the saved state does not name input, output, match and bypass once each");

    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary (*xml, out);
    trailer = juce::MemoryBlock (bytes + blockSize, state.getSize() - blockSize);
    return out;
}

void write (const juce::File& file, const void* data, size_t size)
{
    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithData (data, size))
        throw Failure ("cannot write " + file.getFullPathName().toStdString());
}

void write (const juce::File& file, const juce::String& text)
{
    write (file, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void run (const juce::String& bundle, const juce::File& vst3Folder, const juce::File& lv2Bundle)
{
    host::FactoryInfo factory;
    juce::String error;
    if (! host::readFactory (bundle, factory, error))
        throw Failure (error.toStdString());
    const host::ClassInfo* componentClass = nullptr;
    for (const auto& c : factory.classes)
        if (c.category == "Audio Module Class")
            componentClass = &c;
    if (componentClass == nullptr)
        throw Failure ("the module has no audio component class");
    Steinberg::TUID cid;
    std::memcpy (cid, componentClass->cid, sizeof (cid));
    const auto classId = Steinberg::FUID::fromTUID (cid);

    juce::String manifest, presetsTtl;
    const juce::String prefixes = "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                                  "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                                  "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                  "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n";
    manifest << "# The factory presets of Halvrin, generated by halvrin-presets from the editor's preset table.\n"
             << prefixes;
    presetsTtl << prefixes;

    for (int id = 1; id <= presets::count; ++id)
    {
        const juce::String name = presets::table[id - 1].name;
        auto plugin = host::load (bundle, 48000.0, 512, error);
        if (plugin == nullptr)
            throw Failure (error.toStdString());
        render::Controls controls (*plugin);
        controls.applyPreset (name);
        host::settle();
        juce::MemoryBlock trailer;
        const auto state = presetState (componentState (*plugin), trailer);

        // VST3: the SDK's preset container with the component state (block and the wrapper's
        // trailer, as the component writes it) for the component class.
        auto component = state;
        component.append (trailer.getData(), trailer.getSize());
        Steinberg::MemoryStream componentStream (component.getData(), (Steinberg::TSize) component.getSize());
        Steinberg::MemoryStream file;
        if (! Steinberg::Vst::PresetFile::savePreset (&file, classId, &componentStream))
            throw Failure ("the SDK could not write the preset " + name.toStdString());
        write (vst3Folder.getChildFile (name + ".vstpreset"), file.getData(), (size_t) file.getSize());

        // LV2: the plug-in's block under the key the LV2 wrapper saves and restores, in the
        // framework's base-64 form that the wrapper writes (the LV2 wrapper adds no trailer).
        const auto presetUri = juce::String (pluginUri) + ":factory-" + slug (name);
        manifest << "<" << presetUri << ">\n"
                 << "\ta pset:Preset ;\n"
                 << "\tlv2:appliesTo <" << pluginUri << "> ;\n"
                 << "\trdfs:seeAlso <presets.ttl> .\n\n";
        presetsTtl << "<" << presetUri << ">\n"
                   << "\ta pset:Preset ;\n"
                   << "\tlv2:appliesTo <" << pluginUri << "> ;\n"
                   << "\trdfs:label \"" << name << "\" ;\n"
                   << "\tstate:state [\n"
                   << "\t\t<" << pluginUri << ":StateString> \"" << state.toBase64Encoding() << "\"\n"
                   << "\t] .\n\n";
    }
    write (lv2Bundle.getChildFile ("manifest.ttl"), manifest);
    write (lv2Bundle.getChildFile ("presets.ttl"), presetsTtl);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf (stderr, "usage: halvrin-presets VST3_BUNDLE VST3_FOLDER LV2_PRESET_BUNDLE\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI framework;
    try
    {
        // The build hands over paths with ".." in them; the VST3 scanner wants the bundle's own.
        const auto clean = [] (const char* path) {
            return juce::String (std::filesystem::weakly_canonical (path).string());
        };
        run (clean (argv[1]), juce::File (clean (argv[2])), juce::File (clean (argv[3])));
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "halvrin-presets: %s\n", e.what());
        return 1;
    }
    return 0;
}
