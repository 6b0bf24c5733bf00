#pragma once

// What the output carries, in the order the host's choice lists them (the saved index is this
// value). Level matching runs only in the full mix.
enum class Monitor : int { fullMix = 0, soloA = 1, soloB = 2, wetOnly = 3, dryOnly = 4 };

constexpr int monitorCount = 5;

// A saved or automated choice index as a monitor mode (out-of-range values fall to the nearest).
constexpr Monitor monitorOf(int index) {
    return index <= 0 ? Monitor::fullMix : (index >= monitorCount ? Monitor::dryOnly : static_cast<Monitor>(index));
}
