#pragma once

// Checks made on XML that comes from outside (host state, preset files) before the framework's
// parser and parameter tree see it, and the preparation of a parsed document for the tree.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstring>
#include <vector>

// Deeper than any document Halvrin writes (two levels) by a wide margin.
constexpr int maximumXmlDepth = 32;

namespace outsideXml
{
using Text = juce::String::CharPointerType;

// The characters the XML parser takes for names.
inline bool isNameChar (juce::juce_wchar c)
{
    if (c < 160)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == ':' || c == '.';
    return juce::CharacterFunctions::isLetterOrDigit (c);
}

inline bool startsWith (Text p, const char* s)
{
    return p.compareUpTo (juce::CharPointer_ASCII (s), (int) std::strlen (s)) == 0;
}

inline void skipSpace (Text& p)
{
    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;
}

// Moves p just past the next `end`; false when there is none.
inline bool skipPast (Text& p, const char* end)
{
    const int at = p.indexOf (juce::CharPointer_ASCII (end));
    if (at < 0)
        return false;
    p += at + (int) std::strlen (end);
    return true;
}

// Moves p (at an ampersand) past a character reference of the kinds the framework writes.
inline bool skipReference (Text& p)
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

// Whether a text is safe to hand to the framework's XML parser, which recurses once
// per nesting level, expands entities recursively (reading external ones from disk), can loop
// forever on character data that follows a processing instruction inside an element, and lets a
// malformed reference run past the end of a quoted value. The scan accepts a plain subset of XML:
// comments, processing instructions before the root, elements with quoted attributes, text,
// CDATA and the framework's own character references, nested at most `maxDepth` deep. Anything
// else (document types, entities, instructions inside the root, stray markup) is refused, which
// a document the framework wrote never contains. What the scan accepts, the parser reads with the
// same structure, so the depth it counts is the depth the parser will recurse to.
inline bool readableXml (const juce::String& source, int maxDepth)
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
} // namespace outsideXml

using outsideXml::readableXml;

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF). The framework's UTF-8 reader trusts a lead byte's length, so a malformed sequence
// at the end of a text can carry it past the terminator; text that Halvrin wrote is always
// well-formed, and anything else is refused before parsing.
inline bool validUtf8 (const char* text, size_t length)
{
    const auto* s = reinterpret_cast<const unsigned char*> (text);
    for (size_t i = 0; i < length;)
    {
        const unsigned c = s[i];
        size_t extra = 0;
        unsigned minimum = 0, code = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        if ((c & 0xe0) == 0xc0)
        {
            extra = 1;
            minimum = 0x80;
            code = c & 0x1f;
        }
        else if ((c & 0xf0) == 0xe0)
        {
            extra = 2;
            minimum = 0x800;
            code = c & 0x0f;
        }
        else if ((c & 0xf8) == 0xf0)
        {
            extra = 3;
            minimum = 0x10000;
            code = c & 0x07;
        }
        else
            return false;
        if (i + extra >= length)
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            const unsigned d = s[i + k];
            if ((d & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (d & 0x3f);
        }
        if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

// True when the text is a plain decimal number as Halvrin writes them: optional sign, digits
// with an optional point, an optional exponent of at most four digits, optional surrounding
// blanks, 64 characters at most. The framework's number reader accumulates exponent digits in a
// plain int, so an endless exponent overflows it; no such text is handed to it.
inline bool plainNumber (const char* text, size_t length)
{
    if (length > 64)
        return false;
    size_t i = 0;
    auto blank = [&] {
        while (i < length && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    auto digits = [&] {
        size_t n = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9')
        {
            ++i;
            ++n;
        }
        return n;
    };
    blank();
    if (i < length && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t mantissa = digits();
    if (i < length && text[i] == '.')
    {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (i < length && (text[i] == 'e' || text[i] == 'E'))
    {
        ++i;
        if (i < length && (text[i] == '+' || text[i] == '-'))
            ++i;
        const size_t exponent = digits();
        if (exponent == 0 || exponent > 4)
            return false;
    }
    blank();
    return i == length;
}

// The text of a file from outside, or false when its bytes are not a well-formed encoding: UTF-16
// with its byte-order mark, or UTF-8 (with or without one).
inline bool decodeXmlFile (const void* data, size_t size, juce::String& text)
{
    const auto* bytes = static_cast<const unsigned char*> (data);
    const bool utf16 = size >= 2 && ((bytes[0] == 0xff && bytes[1] == 0xfe) || (bytes[0] == 0xfe && bytes[1] == 0xff));
    if (utf16)
    {
        if (size % 2 != 0)
            return false;
    }
    else
    {
        const size_t mark = size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf ? 3 : 0;
        if (! validUtf8 (reinterpret_cast<const char*> (bytes) + mark, size - mark))
            return false;
    }
    text = juce::String::createStringFromData (data, (int) size);
    return true;
}

// The value the parameter tree holds once a parameter has been given v (in its own units): the
// value snapped to the parameter's step and range, as the parameter stores it and hands it back.
// The conversions are repeated until the value no longer moves (one or two rounds), so that the
// result is exactly what the framework itself writes for that parameter at that value.
inline float canonicalValue (const juce::RangedAudioParameter& p, float v)
{
    float c = v;
    for (int round = 0; round < 8; ++round)
    {
        const float next = p.convertFrom0to1 (p.convertTo0to1 (p.convertFrom0to1 (p.convertTo0to1 (c))));
        if (next == c)
            break;
        c = next;
    }
    return c;
}

// Preparing a parameter document from outside (host state or preset file) for replaceState.
//
// The result is canonical: one "PARAM" entry per known parameter, in the tree's own order, each
// value in the parameter's units, snapped to its step and range and held exactly as the framework
// holds a value it set itself, so that saving right after a restore writes what Halvrin would
// have written. Of the document, only "PARAM" elements with a known id and a plain finite number
// count (a "nan" would reach the engine, an endless exponent upsets the framework's number
// reader); everything else is dropped, and of several entries for one parameter the last usable
// one wins. An element is read as the framework's tree would read it: a repeated attribute leaves
// its last value. A parameter the document does not name keeps its current value (the framework
// would reset it to its default). Each element is looked at once, so the time is linear in the
// document's size.
inline juce::ValueTree prepareForRestore (const juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters)
{
    // An element Halvrin writes has two attributes; one with many more is not a parameter entry,
    // and skipping it keeps the attribute scan below short.
    constexpr int maximumAttributes = 8;

    const auto current = parameters.copyState();
    const int n = current.getNumChildren();
    std::vector<juce::String> known ((size_t) n);
    std::vector<juce::RangedAudioParameter*> targets ((size_t) n, nullptr);
    std::vector<float> values ((size_t) n, 0.0f);
    std::vector<char> named ((size_t) n, 0);
    for (int k = 0; k < n; ++k)
    {
        known[(size_t) k] = current.getChild (k).getProperty ("id").toString();
        targets[(size_t) k] = parameters.getParameter (known[(size_t) k]);
    }

    for (const auto* element : root.getChildIterator())
    {
        if (element->getTagName() != "PARAM")
            continue;
        const int count = element->getNumAttributes();
        if (count > maximumAttributes)
            continue;
        const juce::String* id = nullptr;
        const juce::String* text = nullptr;
        for (int a = 0; a < count; ++a)
        {
            const auto& name = element->getAttributeName (a);
            if (name == "id")
                id = &element->getAttributeValue (a);
            else if (name == "value")
                text = &element->getAttributeValue (a);
        }
        if (id == nullptr || text == nullptr || ! plainNumber (text->toRawUTF8(), (size_t) text->getNumBytesAsUTF8()))
            continue;
        const float v = (float) text->getDoubleValue();
        if (! std::isfinite (v))
            continue;
        for (int k = 0; k < n; ++k)
            if (targets[(size_t) k] != nullptr && known[(size_t) k] == *id)
            {
                values[(size_t) k] = v;
                named[(size_t) k] = 1;
                break;
            }
    }

    juce::ValueTree result (current.getType());
    for (int k = 0; k < n; ++k)
    {
        const auto& entry = current.getChild (k);
        juce::ValueTree child (entry.getType());
        child.setProperty ("id", known[(size_t) k], nullptr);
        if (named[(size_t) k])
            child.setProperty ("value", (double) canonicalValue (*targets[(size_t) k], values[(size_t) k]), nullptr);
        else
            child.setProperty ("value", entry.getProperty ("value"), nullptr);
        result.appendChild (child, nullptr);
    }
    return result;
}
