#include "editor/Interface.h"

#include <cmath>
#include <cstring>

#include "shell/OutsideXml.h"
#include "shell/Plugin.h"

void Interface::file (bool save)
{
    const auto initial =
        juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Halvrin.hvrn");
    chooser = std::make_unique<juce::FileChooser> (save ? "Save preset" : "Load preset", initial, "*.hvrn");
    const int flags = save ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                           : juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    // The chooser belongs to this editor and drops its callback when destroyed with it.
    chooser->launchAsync (flags, [this, save] (const juce::FileChooser& c) { chosen (save, c.getResult()); });
}

void Interface::chosen (bool save, const juce::File& result)
{
    if (result == juce::File())
        return;

    if (save)
    {
        auto xml = proc.parameters.copyState().createXml();
        if (xml != nullptr)
            xml->removeAllAttributes(); // a preset file carries parameters only
        const auto target = result.withFileExtension ("hvrn");
        if (xml == nullptr || ! xml->writeTo (target, juce::XmlElement::TextFormat()))
            fail();
        return;
    }

    if (! load (result))
        fail();
}

bool Interface::load (const juce::File& source)
{
    // A preset file comes from outside: bound what it can cost before the parser sees it.
    juce::FileInputStream in (source);
    if (! in.openedOk() || in.getTotalLength() > maxPresetBytes)
        return false;
    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes, maxPresetBytes + 1);
    if ((juce::int64) bytes.getSize() > maxPresetBytes)
        return false;

    juce::String text;
    if (! decodeXmlFile (bytes.getData(), bytes.getSize(), text) || ! readableXml (text, maxPresetDepth))
        return false;

    // The root must be exactly "Halvrin" (the framework's tag test ignores letter case).
    auto xml = juce::parseXML (text);
    if (xml == nullptr || xml->getTagName() != "Halvrin")
        return false;

    const auto tree = prepareForRestore (*xml, proc.parameters);
    proc.parameters.replaceState (tree);
    proc.undoManager.clearUndoHistory(); // a load cannot be undone
    presetBox.setSelectedId (0, juce::dontSendNotification);
    return true;
}

void Interface::fail()
{
    if (onFailure)
        onFailure();
}
