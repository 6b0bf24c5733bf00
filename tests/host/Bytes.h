#pragma once

#include <cstdint>
#include <string>

// Little- and big-endian unsigned integers of n bytes, for writing file fixtures byte by byte.
inline std::string le (uint32_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (char) ((v >> (8 * i)) & 0xff);
    return s;
}

inline std::string be (uint32_t v, int n)
{
    std::string s;
    for (int i = n - 1; i >= 0; --i)
        s += (char) ((v >> (8 * i)) & 0xff);
    return s;
}
