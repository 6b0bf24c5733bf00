#pragma once

#include <cstddef>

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
