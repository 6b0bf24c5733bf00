#pragma once

// What the output carries, in the order the host's choice lists them (the saved index is this
// value). Level matching runs only in the full mix.
enum class Monitor : int
{
    fullMix = 0,
    soloA = 1,
    soloB = 2,
    wetOnly = 3,
    dryOnly = 4
};

constexpr int monitorCount = 5;

// A saved or automated choice index as a monitor mode (out-of-range values fall to the nearest).
constexpr Monitor monitorOf (int index)
{
    return index <= 0 ? Monitor::fullMix : (index >= monitorCount ? Monitor::dryOnly : static_cast<Monitor> (index));
}

// What the mix lets through in each monitor mode: lane A, lane B and the dry path.
constexpr bool hearsLaneA (Monitor m) { return m != Monitor::soloB && m != Monitor::dryOnly; }
constexpr bool hearsLaneB (Monitor m) { return m != Monitor::soloA && m != Monitor::dryOnly; }
constexpr bool hearsDry (Monitor m) { return m == Monitor::fullMix || m == Monitor::dryOnly; }
