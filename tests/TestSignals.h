#pragma once

// Test signals shared by the in-process and the host-level tests: [channel][sample].

#include <cmath>
#include <cstdint>
#include <vector>

namespace testSignals
{
using Signal = std::vector<std::vector<float>>;

// White noise in −amplitude..amplitude from a fixed seed, different per channel.
inline Signal noise (int channels, int length, float amplitude = 0.5f, std::uint32_t seed = 1)
{
    Signal s ((size_t) channels, std::vector<float> ((size_t) length));
    for (int c = 0; c < channels; ++c)
    {
        std::uint32_t state = seed * 2654435761u + (std::uint32_t) c * 40503u + 1u;
        for (auto& x : s[(size_t) c])
        {
            state = state * 1664525u + 1013904223u;
            x = amplitude * ((float) (state >> 8) / 8388608.0f - 1.0f);
        }
    }
    return s;
}

// A sine on every channel, the right channel a quarter period later.
inline Signal sine (int channels, int length, float amplitude, double frequency, double rate)
{
    Signal s ((size_t) channels, std::vector<float> ((size_t) length));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            s[(size_t) c][(size_t) i] =
                amplitude * (float) std::sin (6.283185307179586 * frequency * i / rate + c * 1.5707963);
    return s;
}

inline Signal impulse (int channels, int length, int at, float height = 1.0f)
{
    Signal s ((size_t) channels, std::vector<float> ((size_t) length, 0.0f));
    for (auto& ch : s)
        ch[(size_t) at] = height;
    return s;
}
} // namespace testSignals
