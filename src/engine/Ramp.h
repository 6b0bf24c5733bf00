#pragma once

#include <algorithm>
#include <cmath>

// A linear smoother for one gain: it walks from where it stands to a new target in a fixed
// number of equal steps and lands on the target exactly.
struct Ramp
{
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    int remaining = 0;

    // Jumps to v: no glide.
    void snap (float v)
    {
        current = target = v;
        remaining = 0;
    }

    // Starts a glide of n samples towards v. A target within one unit in the last place of the
    // present one is no change, so a value that only flickers in its last bit does not keep
    // restarting the glide.
    void setTarget (float v, int n)
    {
        if (std::fabs (v - target) <= std::max (std::fabs (v), std::fabs (target)) * 1.1920929e-7f)
            return;
        target = v;
        remaining = n;
        step = (v - current) / (float) n;
    }

    // The value for the next sample.
    float next()
    {
        if (remaining > 0)
        {
            if (--remaining == 0)
                current = target;
            else
                current += step;
        }
        return current;
    }

    // Whether the next samples all return `current`.
    bool settled() const { return remaining == 0; }
};
