#pragma once

// What the plug-in makes of the values its parameters hold before the engine works with them:
// values a host leaves a hair off a mark are taken as the mark, and a host's known quirks are
// undone. Plain code without the framework, so that the engine can run it on the audio thread
// once per block in which a value moved.

#include <cmath>

#include "shell/ParameterTable.h"

class ParameterReading
{
public:
    // Set once the host is known: in FL Studio the high cuts are held (see below).
    bool inFlStudio = false;
    // The high cuts' values when the instance was made.
    float highAAtStart = 0.0f, highBAtStart = 0.0f;

    // Whether the reading keeps state of its own, so that equal values in two blocks may still
    // read differently and each block's values must be read.
    bool keepsState() const { return inFlStudio; }

    // Forgets the controls' moves (a reset starts over).
    void rewind() { highAMoved = highBMoved = false; }

    // Conditions one block's values (in parameter units, host order) in place.
    void condition (float (&v)[params::count])
    {
        for (int i : { params::wetA, params::wetB, params::input, params::dry, params::output })
            v[i] = snapNearZero (v[i]);
        // The range's step snapping stores the ceiling's default a rounding error off it; the
        // clip stage gets the default itself.
        const float ceilingDefault = params::table[params::ceiling].defaultValue;
        if (std::fabs (v[params::ceiling] - ceilingDefault) <= 0.0001f)
            v[params::ceiling] = ceilingDefault;
        if (inFlStudio)
        {
            v[params::highA] = holdHighCut (v[params::highA], highAAtStart, highAMoved);
            v[params::highB] = holdHighCut (v[params::highB], highBAtStart, highBMoved);
        }
    }

private:
    bool highAMoved = false, highBMoved = false;

    // Level values this close to 0 dB are exactly unity, so a knob left at its centre by a
    // host's rounding does not leave a gain a hair off 1.
    static float snapNearZero (float dB) { return std::fabs (dB) < 0.001f ? 0.0f : dB; }

    // FL Studio reports a high cut a hair away from where it was saved; such a value is taken as
    // the one at start until the control has really been moved once.
    static float holdHighCut (float value, float atStart, bool& moved)
    {
        if (std::fabs (value - atStart) >= 0.01f)
            moved = true;
        else if (! moved)
            return atStart;
        return value;
    }
};
