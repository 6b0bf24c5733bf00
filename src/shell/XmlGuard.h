#pragma once

#include <cstddef>

// Checks made on outside XML text before the framework's parser sees it.
//
// The framework's XML parser descends one call per element level, so a hostile document nested
// many thousands deep can exhaust the stack. Halvrin's documents are two levels deep; anything
// nested deeper than this is not ours and is refused before it reaches the parser.
constexpr int maximumXmlDepth = 64;

// True when the text's element nesting stays within maximumXmlDepth. Counts start tags against
// end tags and self-closing tags, skipping quoted attribute values; declarations, comments and
// processing instructions do not nest. Errs towards counting deeper, never shallower.
inline bool shallowXml (const char* text, size_t length)
{
    int depth = 0;
    bool inTag = false;
    char quote = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (inTag)
        {
            if (quote != 0)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
            {
                inTag = false;
                if (i > 0 && text[i - 1] == '/' && depth > 0)
                    --depth;
            }
        }
        else if (c == '<' && i + 1 < length)
        {
            const char next = text[i + 1];
            if (next == '/')
                depth = depth > 0 ? depth - 1 : 0;
            else if (next != '?' && next != '!')
            {
                if (++depth > maximumXmlDepth)
                    return false;
                inTag = true;
            }
        }
    }
    return true;
}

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

// Both checks: the text may go to the parser.
inline bool parsableXml (const char* text, size_t length)
{
    return validUtf8 (text, length) && shallowXml (text, length);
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
