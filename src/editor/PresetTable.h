#pragma once

// The twelve factory presets as plain data, and the exact order in which choosing one touches
// the parameters. The editor performs these steps through its parameter objects; tools that
// drive the plug-in through a host's parameter interface replay the same steps.

#include "dsp/Mode.h"
#include "shell/ParameterTable.h"

namespace presets
{
constexpr int count = 12;

// A lane's settings in parameter units: character, drive %, low cut Hz, high cut Hz, wet dB, width %.
struct Lane
{
    ov::Mode mode;
    int drive, low, high, wet, width;
};

struct Setting
{
    int index, value;
};

struct Preset
{
    const char* name;
    bool hasA;
    Lane a;
    bool hasB;
    Lane b;
    int settings;
    Setting other[3];
};

using ov::Mode;

// Item ID = position + 1.
// clang-format off
inline constexpr Preset table[count] = {
    { "Initial", false, {}, false, {}, 0, {} },
    { "Kick body", true, { Mode::warm, 57, 68, 1900, -5, 100 }, false, {}, 0, {} },
    { "Attack", true, { Mode::grit, 53, 400, 11500, -12, 100 }, false, {}, 0, {} },
    { "Sub octave", true, { Mode::octave, 39, 28, 2500, -9, 100 }, false, {}, 0, {} },
    { "Bass edge", true, { Mode::grit, 59, 200, 7500, -8, 100 }, false, {}, 0, {} },
    { "808 growl", true, { Mode::octave, 46, 32, 2200, -10, 100 }, true, { Mode::grit, 50, 240, 7200, -14, 100 }, 0, {} },
    { "Folded", true, { Mode::fold, 73, 90, 6000, -6, 100 }, false, {}, 0, {} },
    { "Feather", true, { Mode::smooth, 26, 110, 4700, -10, 100 }, false, {}, 0, {} },
    { "Bus dirt", true, { Mode::warm, 43, 81, 2500, -7, 100 }, true, { Mode::grit, 45, 377, 9500, -13, 100 },
      1, { { params::clip, 1 } } },
    { "Pressure", true, { Mode::warm, 69, 62, 3600, -2, 100 }, true, { Mode::fold, 59, 220, 9000, -6, 100 },
      1, { { params::clip, 1 } } },
    { "Wide grit", true, { Mode::warm, 51, 87, 2000, -6, 65 }, true, { Mode::grit, 54, 365, 9400, -10, 155 },
      3, { { params::dip, -3 }, { params::clip, 1 }, { params::ceiling, -1 } } },
    { "Mono bass", true, { Mode::smooth, 48, 50, 2100, -4, 0 }, true, { Mode::octave, 38, 73, 3000, -12, 0 },
      1, { { params::dip, -1 } } },
};
// clang-format on

// One parameter change of a preset: either back to the parameter's default, or to a value in
// the parameter's own units.
struct Step
{
    int index;
    bool toDefault;
    float value;
};

// The gain staging and global switches that a preset never touches.
constexpr bool keeps (int index)
{
    return index == params::input || index == params::output || index == params::match || index == params::bypass;
}

// Writes the steps of the preset with the given item ID into `out` and returns how many there
// are: the reset of every other parameter in index order, then lane A, lane B (switching lane B
// on first), then the remaining settings. ID 0 means no preset and gives no steps; an unknown
// ID gives the reset alone.
inline int steps (int id, Step (&out)[64])
{
    if (id == 0)
        return 0;
    int n = 0;
    for (int i = 0; i < params::count; ++i)
        if (! keeps (i))
            out[n++] = { i, true, 0.0f };
    if (id < 2 || id > count)
        return n;

    const auto& p = table[id - 1];
    auto lane = [&] (const params::LaneIndices& at, const Lane& l) {
        if (at.amount == params::amountB)
            out[n++] = { params::enableB, false, 1.0f };
        out[n++] = { at.mode, false, (float) static_cast<int> (l.mode) };
        const int values[5] = { l.drive, l.low, l.high, l.wet, l.width };
        for (int k = 0; k < 5; ++k)
            out[n++] = { at.knobs()[(size_t) k], false, (float) values[k] };
    };
    if (p.hasA)
        lane (params::laneA, p.a);
    if (p.hasB)
        lane (params::laneB, p.b);
    for (int k = 0; k < p.settings; ++k)
        out[n++] = { p.other[k].index, false, (float) p.other[k].value };
    return n;
}
}
