#pragma once

// Checks made on XML that comes from outside (host state, preset files) before the framework's
// parser and parameter tree see it, and the preparation of a parsed document for the tree.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstring>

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

inline bool startsWith (Text p, const char* s) { return p.compareUpTo (juce::CharPointer_ASCII (s), (int) std::strlen (s)) == 0; }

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
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { extra = 1; minimum = 0x80; code = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { extra = 2; minimum = 0x800; code = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { extra = 3; minimum = 0x10000; code = c & 0x07; }
        else return false;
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
    auto blank = [&] { while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i; };
    auto digits = [&] { size_t n = 0; while (i < length && text[i] >= '0' && text[i] <= '9') { ++i; ++n; } return n; };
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

// Preparing a parameter tree read from outside (host state or preset file) for replaceState.
//
// An entry without a plain finite single-precision value cannot have been written by Halvrin and
// would reach the engine as a NaN or an infinity (or upset the framework's number reader), so it
// is dropped. The check reads each value exactly as the parameter tree will (a repeated
// attribute, for one, leaves its last value in the tree). The tree would reset every parameter
// the document does not name to its default; a parameter without an entry is meant to keep its
// value, so the current value is filled in for each of them.
inline juce::ValueTree prepareForRestore (const juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters)
{
    auto tree = juce::ValueTree::fromXml (root);
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        const auto child = tree.getChild (i);
        const auto& value = child.getProperty ("value");
        const auto text = value.toString();
        const bool readable = ! value.isString() || plainNumber (text.toRawUTF8(), (size_t) text.getNumBytesAsUTF8());
        const bool usable = child.hasProperty ("value") && readable && std::isfinite ((float) value);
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
