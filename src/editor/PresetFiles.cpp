#include "editor/Interface.h"

#include <cmath>
#include <cstring>

#include "shell/Plugin.h"

namespace
{
using Text = juce::String::CharPointerType;

// The characters the XML parser takes for names.
bool isNameChar (juce::juce_wchar c)
{
    if (c < 160)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               || c == ':' || c == '.';
    return juce::CharacterFunctions::isLetterOrDigit (c);
}

bool startsWith (Text p, const char* s) { return p.compareUpTo (juce::CharPointer_ASCII (s), (int) std::strlen (s)) == 0; }

void skipSpace (Text& p)
{
    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;
}

// Moves p just past the next `end`; false when there is none.
bool skipPast (Text& p, const char* end)
{
    const int at = p.indexOf (juce::CharPointer_ASCII (end));
    if (at < 0)
        return false;
    p += at + (int) std::strlen (end);
    return true;
}

// Moves p (at an ampersand) past a character reference of the kinds the framework writes.
bool skipReference (Text& p)
{
    ++p;
    for (auto* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        if (startsWith (p, name))
        {
            p += (int) std::strlen (name);
            return true;
        }
    if (*p != '#')
        return false;
    ++p;
    const bool hex = *p == 'x' || *p == 'X';
    if (hex)
        ++p;
    int digits = 0;
    while (hex ? juce::CharacterFunctions::getHexDigitValue (*p) >= 0 : (*p >= '0' && *p <= '9'))
    {
        ++p;
        if (++digits > 6)
            return false;
    }
    if (digits == 0 || *p != ';')
        return false;
    ++p;
    return true;
}

// Whether a preset file's text is safe to hand to the framework's XML parser, which recurses once
// per nesting level, expands entities recursively (reading external ones from disk), can loop
// forever on character data that follows a processing instruction inside an element, and lets a
// malformed reference run past the end of a quoted value. The scan accepts a plain subset of XML:
// comments, processing instructions before the root, elements with quoted attributes, text,
// CDATA and the framework's own character references, nested at most `maxDepth` deep. Anything
// else (document types, entities, instructions inside the root, stray markup) is refused, which
// a file the framework wrote never contains. What the scan accepts, the parser reads with the
// same structure, so the depth it counts is the depth the parser will recurse to.
bool parseable (const juce::String& source, int maxDepth)
{
    auto p = source.getCharPointer();
    int depth = 0;
    bool inRoot = false;

    while (! p.isEmpty())
    {
        const auto c = *p;
        if (c == '&')
        {
            if (! inRoot || ! skipReference (p))
                return false;
        }
        else if (c != '<')
        {
            if (! inRoot && ! juce::CharacterFunctions::isWhitespace (c))
                return false;
            ++p;
        }
        else if (startsWith (p, "<!--"))
        {
            p += 4;
            if (! skipPast (p, "-->"))
                return false;
        }
        else if (startsWith (p, "<![CDATA["))
        {
            p += 9;
            if (! inRoot || ! skipPast (p, "]]>"))
                return false;
        }
        else if (startsWith (p, "<?"))
        {
            p += 2;
            if (inRoot || ! skipPast (p, "?>"))
                return false;
        }
        else if (startsWith (p, "</"))
        {
            if (! inRoot || ! skipPast (p, ">"))
                return false;
            if (--depth == 0)
                return true; // the parser stops at the root's end
        }
        else
        {
            ++p;
            if (! isNameChar (*p))
                return false;
            while (isNameChar (*p))
                ++p;
            inRoot = true;
            for (;;)
            {
                skipSpace (p);
                if (*p == '/' && p[1] == '>')
                {
                    p += 2;
                    if (depth == 0)
                        return true;
                    break;
                }
                if (*p == '>')
                {
                    ++p;
                    if (++depth > maxDepth)
                        return false;
                    break;
                }
                if (! isNameChar (*p))
                    return false;
                while (isNameChar (*p))
                    ++p;
                skipSpace (p);
                if (*p != '=')
                    return false;
                ++p;
                skipSpace (p);
                const auto quote = *p;
                if (quote != '"' && quote != '\'')
                    return false;
                ++p;
                while (*p != quote)
                {
                    if (p.isEmpty())
                        return false;
                    if (*p == '&')
                    {
                        if (! skipReference (p))
                            return false;
                    }
                    else
                        ++p;
                }
                ++p;
            }
        }
    }
    return false; // no root, or one that never ends
}
} // namespace

void Interface::file (bool save)
{
    const auto initial = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Halvrin.hvrn");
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

    const auto text = juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());
    if (! parseable (text, maxPresetDepth))
        return false;

    // The root must be exactly "Halvrin" (the framework's tag test ignores letter case).
    auto xml = juce::parseXML (text);
    if (xml == nullptr || xml->getTagName() != "Halvrin")
        return false;

    auto tree = juce::ValueTree::fromXml (*xml);
    // An entry without a usable number (missing, not a number, infinite) is dropped, so that
    // nothing non-finite can reach a parameter.
    for (int k = tree.getNumChildren(); --k >= 0;)
    {
        const auto child = tree.getChild (k);
        const auto id = child.getProperty ("id").toString();
        bool known = false;
        for (auto* name : ids)
            known = known || id == name;
        if (known && ! (child.hasProperty ("value") && std::isfinite ((double) child.getProperty ("value"))))
            tree.removeChild (k, nullptr);
    }
    // A parameter the file does not name keeps its value: the tree would otherwise bring it
    // back to its default when the new state is installed.
    for (int i = 0; i < params::count; ++i)
    {
        bool named = false;
        for (const auto& child : tree)
            named = named || child.getProperty ("id").toString() == ids[i];
        if (! named)
        {
            auto& p = parameter (i);
            juce::ValueTree missing ("PARAM");
            missing.setProperty ("id", ids[i], nullptr);
            missing.setProperty ("value", p.convertFrom0to1 (p.getValue()), nullptr);
            tree.appendChild (missing, nullptr);
        }
    }

    proc.parameters.replaceState (tree);
    presetBox.setSelectedId (0, juce::dontSendNotification);
    return true;
}

void Interface::fail()
{
    if (onFailure)
        onFailure();
}
