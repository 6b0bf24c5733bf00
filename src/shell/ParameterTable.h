#pragma once

// The 23 host parameters, in host order: everything the plug-in, its editor, its tools and its
// tests know about a parameter comes from this one table. Plain data, without the framework, so
// that the engine, the tools and the tests can read it too.
//
// A new parameter goes at the end (before `count` in ParameterIndex.h and as the last row
// here), so that saved states, presets and automation keep meaning what they meant.

#include <array>
#include <cmath>

#include "shell/ParameterIndex.h"

namespace params
{
enum class Kind
{
    knob,   // a continuous value in its own units
    choice, // one of several named states, saved as its index
    toggle, // off or on, saved as 0 or 1
};

// The texts of the choices and of the toggles' two states, lowest first.
inline constexpr const char* modeTexts[] = { "Smooth", "Warm", "Grit", "Octave", "Fold" };
inline constexpr const char* monitorTexts[] = { "Full mix", "Solo A", "Solo B", "Wet only", "Dry only" };
inline constexpr const char* toggleTexts[] = { "Off", "On" };
// How finely the curves are oversampled: 4x (the sound the presets were made with), 8x or 16x.
inline constexpr const char* qualityTexts[] = { "Standard", "High", "Ultra" };

struct Entry
{
    const char* id;   // what hosts and saved states store
    const char* name; // what a host shows
    Kind kind;
    float minimum, maximum, defaultValue;
    // The value at the middle of the knob's travel: the range is skewed to put it there. A knob
    // whose centre is the middle of its range is linear.
    float centre;
    float step;
    // The unit the editor writes after a knob's value ("%", "Hz", "dB"); hosts see no label.
    const char* unit;
    // A level knob whose lowest value is silence, shown as "Off".
    bool offAtMinimum;
    const char* const* texts; // a choice's or toggle's state texts, lowest first
    int textCount;

    constexpr bool skewed() const { return centre != 0.5f * (minimum + maximum); }
};

namespace detail
{
constexpr Entry knob (const char* id, const char* name, float minimum, float maximum, float defaultValue, float step,
                      const char* unit, bool offAtMinimum = false)
{
    return { id,   name, Kind::knob,   minimum, maximum, defaultValue, 0.5f * (minimum + maximum),
             step, unit, offAtMinimum, nullptr, 0 };
}

constexpr Entry skewedKnob (const char* id, const char* name, float minimum, float maximum, float defaultValue,
                            float centre, float step, const char* unit, bool offAtMinimum = false)
{
    return { id, name, Kind::knob, minimum, maximum, defaultValue, centre, step, unit, offAtMinimum, nullptr, 0 };
}

template <int n>
constexpr Entry choice (const char* id, const char* name, const char* const (&texts)[n], int defaultIndex)
{
    return { id, name,  Kind::choice, 0.0f, (float) (n - 1), (float) defaultIndex, 0.5f * (float) (n - 1), 1.0f,
             "", false, texts,        n };
}

constexpr Entry toggle (const char* id, const char* name, bool on)
{
    return { id, name, Kind::toggle, 0.0f, 1.0f, on ? 1.0f : 0.0f, 0.5f, 1.0f, "", false, toggleTexts, 2 };
}
} // namespace detail

// clang-format off
inline constexpr Entry table[count] = {
    detail::knob ("amountA", "A Drive", 0.0f, 100.0f, 50.0f, 0.1f, "%"),
    detail::skewedKnob ("lowA", "A Low Cut", 20.0f, 500.0f, 80.0f, 100.0f, 0.1f, "Hz"),
    detail::skewedKnob ("highA", "A High Cut", 1000.0f, 20000.0f, 16000.0f, 4500.0f, 1.0f, "Hz"),
    detail::skewedKnob ("wetA", "A Wet", -60.0f, 6.0f, 0.0f, 0.0f, 0.1f, "dB", true),
    detail::knob ("widthA", "A Width", 0.0f, 200.0f, 100.0f, 0.1f, "%"),
    detail::knob ("amountB", "B Drive", 0.0f, 100.0f, 50.0f, 0.1f, "%"),
    detail::skewedKnob ("lowB", "B Low Cut", 20.0f, 500.0f, 150.0f, 100.0f, 0.1f, "Hz"),
    detail::skewedKnob ("highB", "B High Cut", 1000.0f, 20000.0f, 16000.0f, 4500.0f, 1.0f, "Hz"),
    detail::skewedKnob ("wetB", "B Wet", -60.0f, 6.0f, 0.0f, 0.0f, 0.1f, "dB", true),
    detail::knob ("widthB", "B Width", 0.0f, 200.0f, 100.0f, 0.1f, "%"),
    detail::knob ("input", "Input", -24.0f, 24.0f, 0.0f, 0.1f, "dB"),
    detail::skewedKnob ("dry", "Dry", -60.0f, 6.0f, 0.0f, 0.0f, 0.1f, "dB", true),
    detail::knob ("dip", "Body 361 Hz", -12.0f, 0.0f, -7.9f, 0.1f, "dB"),
    detail::knob ("output", "Output", -24.0f, 12.0f, 0.0f, 0.1f, "dB"),
    detail::knob ("ceiling", "Ceiling", -12.0f, 0.0f, -0.3f, 0.1f, "dB"),
    detail::choice ("modeA", "A Mode", modeTexts, 1),
    detail::choice ("modeB", "B Mode", modeTexts, 2),
    detail::toggle ("enableB", "Enable B", false),
    detail::toggle ("match", "Level Match", true),
    detail::toggle ("clip", "Clip", false),
    detail::choice ("monitor", "Monitor", monitorTexts, 0),
    detail::toggle ("bypass", "Bypass", false),
    detail::choice ("quality", "Quality", qualityTexts, 0),
};
// clang-format on

// The string IDs alone, in host order.
inline constexpr std::array<const char*, count> ids = [] {
    std::array<const char*, count> result {};
    for (int i = 0; i < count; ++i)
        result[(size_t) i] = table[i].id;
    return result;
}();

namespace detail
{
constexpr bool same (const char* a, const char* b)
{
    while (*a != 0 && *a == *b)
        ++a, ++b;
    return *a == *b;
}
} // namespace detail

// The position of a string ID, or -1 for one that is not a parameter's.
constexpr int indexOf (const char* id)
{
    for (int i = 0; i < count; ++i)
        if (detail::same (table[i].id, id))
            return i;
    return -1;
}

// The skew that puts a knob's centre at the middle of its travel (1 for a linear knob).
inline float skewOf (const Entry& s)
{
    return s.skewed() ? -0.6931472f / std::log ((s.centre - s.minimum) / (s.maximum - s.minimum)) : 1.0f;
}

// One lane's parameters by role, so that code working on "a lane" needs no arithmetic on the
// positions.
struct LaneIndices
{
    Index mode, amount, low, high, wet, width;

    // The lane's knobs in the order the editor and the presets list them.
    constexpr std::array<Index, 5> knobs() const { return { amount, low, high, wet, width }; }
    constexpr bool holds (int index) const
    {
        return index == mode || index == amount || index == low || index == high || index == wet || index == width;
    }
};

inline constexpr LaneIndices laneA { modeA, amountA, lowA, highA, wetA, widthA };
inline constexpr LaneIndices laneB { modeB, amountB, lowB, highB, wetB, widthB };

namespace detail
{
constexpr bool checked()
{
    for (int i = 0; i < count; ++i)
    {
        const Entry& s = table[i];
        if (! (s.minimum < s.maximum && s.minimum <= s.defaultValue && s.defaultValue <= s.maximum))
            return false;
        if (s.kind == Kind::knob ? s.texts != nullptr : s.textCount != (int) s.maximum + 1)
            return false;
        for (int j = 0; j < i; ++j)
            if (same (table[j].id, s.id))
                return false;
    }
    return true;
}
} // namespace detail

static_assert (detail::checked(), "every range holds its default, every choice has a text per state, ids are unique");
static_assert (detail::same (table[amountA].id, "amountA") && detail::same (table[bypass].id, "bypass")
                   && detail::same (table[ceiling].id, "ceiling") && detail::same (table[modeA].id, "modeA")
                   && detail::same (table[monitor].id, "monitor") && detail::same (table[quality].id, "quality"),
               "the rows stand in the order of the positions");
} // namespace params
