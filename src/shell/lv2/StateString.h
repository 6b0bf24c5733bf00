#pragma once

// The form of the string the framework's LV2 wrapper saves the processor's state block as, and
// the check that a string read back from a preset or session has it ("<byte count>.<text>",
// the text in the wrapper's own 64-letter alphabet at six bits per character). Used by the LV2
// module's restore (Lv2State.cpp) before the framework decodes anything.

#include <cstddef>
#include <cstring>

#include "shell/StateLimit.h"

namespace lv2state
{
constexpr char alphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

inline bool inAlphabet (char c) { return c != 0 && std::memchr (alphabet, c, sizeof (alphabet) - 1) != nullptr; }

// Characters the wrapper writes for a block of this many bytes.
constexpr std::size_t charactersFor (std::size_t bytes) { return (bytes * 8 + 5) / 6; }

// The longest string a block within the cap is written as: seven digits, the dot, the text and
// the terminating zero the wrapper stores with it.
constexpr std::size_t longestString = 7 + 1 + charactersFor (maximumStateBytes) + 1;

// Whether `size` bytes at `text` (a terminating zero, if any, ends the string) are a state
// string the wrapper can decode safely: a byte count of 1 to 7 decimal digits, no sign or space,
// of at most maximumStateBytes; one '.'; exactly charactersFor (count) letters of the alphabet;
// the end. A size beyond the longest such string is refused before a byte is read.
inline bool decodable (const char* text, std::size_t size)
{
    if (text == nullptr || size == 0 || size > longestString)
        return false;
    const auto* end = static_cast<const char*> (std::memchr (text, 0, size));
    const auto length = end != nullptr ? (std::size_t) (end - text) : size;

    std::size_t digits = 0, bytes = 0;
    while (digits < length && digits < 8 && text[digits] >= '0' && text[digits] <= '9')
        bytes = bytes * 10 + (std::size_t) (text[digits++] - '0');
    if (digits == 0 || digits > 7 || bytes > maximumStateBytes || digits == length || text[digits] != '.')
        return false;

    const auto* body = text + digits + 1;
    const auto bodyLength = length - digits - 1;
    if (bodyLength != charactersFor (bytes))
        return false;
    for (std::size_t i = 0; i < bodyLength; ++i)
        if (! inAlphabet (body[i]))
            return false;
    return true;
}
}
