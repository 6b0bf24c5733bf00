#pragma once

// The lanes' characters, in the order the host's choice lists them (the saved index is this
// value), and what each carries around its curve. The clip stage's soft clipper runs through the
// same shaper as a sixth curve that no lane can choose; `none` marks a lane's colour slot that
// has not been set up for any character yet.
namespace ov
{

enum class Mode : int
{
    smooth = 0,
    warm = 1,
    grit = 2,
    octave = 3,
    fold = 4,
    clip = 5,
    none = -1
};

constexpr int characterCount = 5; // smooth .. fold: the ones a lane can choose

// Grit pushes a bell into the curve to bite harder.
constexpr bool hasPreBell (Mode m) { return m == Mode::grit; }

// Warm, Grit and Octave are tamed by a filter after the curve; Smooth and Fold are not.
constexpr bool hasPostFilter (Mode m) { return m == Mode::warm || m == Mode::grit || m == Mode::octave; }

// A saved or automated choice index as a character (out-of-range values fall to the nearest).
constexpr Mode modeOf (int index)
{
    return index <= 0 ? Mode::smooth : (index >= characterCount ? Mode::fold : static_cast<Mode> (index));
}

} // namespace ov
