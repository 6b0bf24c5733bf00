#pragma once

#include <cstdint>
#include <cstring>

namespace ov
{

// The last result of a function of one float, kept with its argument: while the argument
// stands still (bit for bit) the function is not worked out again, so the result is exactly
// what a fresh evaluation would give. Starts empty.
struct Memo
{
    std::uint32_t key = 0;
    bool empty = true;
    float value = 0.0f;

    template <typename F> float operator() (float x, F f)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &x, sizeof bits);
        if (empty || bits != key)
        {
            empty = false;
            key = bits;
            value = f (x);
        }
        return value;
    }
};

} // namespace ov

namespace ov
{

// Whether a float has moved (bit for bit) since the last call; true on the first call.
struct Watch
{
    std::uint32_t last = 0;
    bool empty = true;

    bool moved (float x)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &x, sizeof bits);
        const bool m = empty || bits != last;
        empty = false;
        last = bits;
        return m;
    }
};

} // namespace ov
