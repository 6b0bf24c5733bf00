// The stages' paths while the output gain moves under them, against the arithmetic they used to
// do sample by sample, written out here: at each sample whose level moved, the figure, the mean
// under way and the filters re-expressed at the new level (f = new / old: figure·f², filters·f)
// and the gain and its anchor divided by f within their limits; then the sample measured, the
// target worked out afresh from the figure, the gain's glide and the sample scaled. The matcher
// now keeps a piece in the frame of its start and moves everything once at its end; the two must
// agree to rounding all along a run, not only over one chunk, so the references run on their own
// from a snapshot and only see what the matcher's input side and the clip stage hand them.

#include "levelmatch/LevelMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{

constexpr double pi = 3.14159265358979323846;
constexpr double rate = 48000;
constexpr int clipDelay = 37;

// The agreement the reordered arithmetic keeps: long automated runs stay within 3e-10 relative
// on gains and figures; a slip in the frame (a scale left out, a square for a plain factor)
// shows at 1e-3 and more.
constexpr double figureBound = 1e-8;

double relative (double a, double b) { return a == b ? 0.0 : std::fabs (a - b) / std::max (std::fabs (b), 1e-300); }

// One stage as it stood at a snapshot, taken on by the reference.
struct Stage
{
    Detector detector;
    double figure = 0, pending = 0, gain = 1, anchor = 1, level = 1;
};

// The walk over a chunk's cells the stages share: piece by piece on the input side's grid, the
// figure taking the cell over where the input's was, a gain that has all but arrived landing.
template <class Run> void walk (const LevelMatch& lm, Stage& s, int numSamples, Run&& run)
{
    int cellPhase = lm.chunkPhase;
    double cellStart = lm.chunkCellCount;
    double input = lm.chunkInput;
    int windowAge = lm.chunkAge;
    int cell = 0;
    for (int from = 0; from < numSamples;)
    {
        const int length = std::min (numSamples - from, LevelMatch::gridSize - cellPhase);
        const double target = run (from, length, input, cellStart, windowAge);
        cellStart = std::min (cellStart + length, lm.span);
        from += length;
        cellPhase += length;
        if (cellPhase < LevelMatch::gridSize)
            break;
        cellPhase = 0;
        const LevelMatch::Mark& mark = lm.marks[std::min (cell, std::max (lm.markCount - 1, 0))];
        ++cell;
        if (! std::isfinite (s.pending))
            s.detector.tune (rate);
        else if (mark.accepted)
            s.figure = s.pending;
        s.pending = s.figure;
        cellStart = mark.count;
        input = mark.input;
        if (std::abs (target - s.gain) < 1e-6)
            s.gain = target;
        windowAge = mark.age;
    }
}

// A level move at one sample, as it used to be taken: everything re-expressed at the new level,
// the gain and the anchor taking it back within their limits.
void reexpress (Stage& s, double now, bool absorbs, double lowest, double highest)
{
    if (now == s.level || ! (now > 0) || ! (s.level > 0))
        return;
    const double f = now / s.level;
    s.figure *= f * f;
    s.pending *= f * f;
    s.detector.scale (f);
    s.level = now;
    if (absorbs)
    {
        s.gain = std::clamp (s.gain / f, lowest, highest);
        s.anchor = std::clamp (s.anchor / f, lowest, highest);
    }
}

// The boost stage over a chunk, sample by sample (no window restarted: the target is the plain
// matching gain).
void boostReference (const LevelMatch& lm, Stage& s, Ramp output, float* const* channels, int n, int numSamples)
{
    const bool absorbs = lm.active && lm.chunkCount > 0;
    walk (lm, s, numSamples, [&] (int from, int length, double input, double cellStart, int windowAge) {
        const double coeff = windowAge < lm.youngSamples && lm.anchored ? lm.youngCoeff : lm.gainCoeff;
        EXPECT_TRUE (output.remaining > 0 || static_cast<double> (output.current) != s.level)
            << "the fixture must keep the output gain moving";
        double target = 1;
        for (int i = from; i < from + length; ++i)
        {
            reexpress (s, output.next(), absorbs, 1.0, LevelMatch::highestGain);
            s.pending = s.detector.measureOne (channels, n, i, s.pending, cellStart, lm.span);
            cellStart = std::min (cellStart + 1, lm.span);
            target = lm.active ? std::max (LevelMatch::matchGain (input, s.figure), 1.0) : 1.0;
            s.gain += coeff * (target - s.gain);
            for (int c = 0; c < n; ++c)
                channels[c][i] = static_cast<float> (channels[c][i] * s.gain);
        }
        return target;
    });
}

// The cut stage over a chunk, reading the level the boost stage left in the matcher's ring one
// clip delay late.
void cutReference (const LevelMatch& lm, Stage& s, long long clock, float* const* channels, int n, int numSamples)
{
    const bool absorbs = lm.active && lm.chunkCount > 0;
    walk (lm, s, numSamples, [&] (int from, int length, double input, double cellStart, int windowAge) {
        const double coeff = windowAge < lm.youngSamples ? lm.youngCoeff : lm.gainCoeff;
        EXPECT_NE (lm.level[(clock + from + length - 1 - lm.clipDelay) & LevelMatch::ringMask], s.level)
            << "the fixture must keep the cut's level moving";
        double target = 1;
        for (int i = from; i < from + length; ++i)
        {
            reexpress (s, lm.level[(clock + i - lm.clipDelay) & LevelMatch::ringMask], absorbs, LevelMatch::lowestGain,
                       1.0);
            s.pending = s.detector.measureOne (channels, n, i, s.pending, cellStart, lm.span);
            cellStart = std::min (cellStart + 1, lm.span);
            target = lm.active ? std::min (LevelMatch::matchGain (input, s.figure), 1.0) : 1.0;
            s.gain += coeff * (target - s.gain);
            for (int c = 0; c < n; ++c)
                channels[c][i] = static_cast<float> (channels[c][i] * s.gain);
        }
        return target;
    });
}

// A kick every half second over a little noise, the second channel a little quieter.
float kick (long long at, int channel, std::uint32_t& noise)
{
    const double t = std::fmod (static_cast<double> (at) / rate, 0.5);
    const double phase = 2 * pi * (45 * t + 140 * 0.025 * (1 - std::exp (-t / 0.025)));
    noise = noise * 1664525u + 1013904223u;
    const double hiss = 0.02 * (static_cast<double> (noise >> 8) / 8388608.0 - 1.0);
    return static_cast<float> ((channel == 0 ? 0.9 : 0.8) * (std::sin (phase) * std::exp (-t / 0.08) + hiss));
}

bool closeSamples (const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, int n)
{
    double peak = 0, worst = 0;
    for (int c = 0; c < n; ++c)
        for (size_t i = 0; i < a[size_t (c)].size(); ++i)
        {
            peak = std::max (peak, std::fabs (static_cast<double> (b[size_t (c)][i])));
            worst = std::max (worst, std::fabs (static_cast<double> (a[size_t (c)][i]) - b[size_t (c)][i]));
        }
    // (A gain 1e-10 apart moves a sample's float rounding by one place now and then.)
    return worst <= 1e-6 * peak;
}

struct Moving
{
    int channels;
    int chunk;
};

class LevelMatchMoving : public testing::TestWithParam<Moving>
{};

TEST_P (LevelMatchMoving, FramedStagesFollowTheOutputGainAsTheSampleBySampleArithmeticDid)
{
    const int n = GetParam().channels;
    const int chunk = GetParam().chunk;
    LevelMatch lm;
    lm.prepare (rate);
    Ramp output { 1.0f, 1.0f, 0.0f, 0 };
    std::vector<std::vector<float>> in (static_cast<size_t> (n), std::vector<float> (static_cast<size_t> (chunk)));
    std::vector<std::vector<float>> work = in, ref = in,
                                    line (static_cast<size_t> (n),
                                          std::vector<float> (static_cast<size_t> (clipDelay + chunk)));
    std::vector<float*> inPtr, workPtr, refPtr;
    for (int c = 0; c < n; ++c)
    {
        inPtr.push_back (in[size_t (c)].data());
        workPtr.push_back (work[size_t (c)].data());
        refPtr.push_back (ref[size_t (c)].data());
    }
    std::uint32_t noise[2] = { 1, 2 };
    Stage boost, cut;
    bool tracking = false;
    const long long warmUp = static_cast<long long> (0.2 * rate), total = static_cast<long long> (2.5 * rate);
    double lowest = 1e9, highest = 0; // of the output gain over the compared stretch
    for (long long at = 0; at < total; at += chunk)
    {
        // A triangle sweep of ±9 dB, a second up and down, a new glide every chunk: the level
        // never stands still.
        const double t = static_cast<double> (at) / rate;
        const double sweep = 4 * std::fabs (t + 0.3 - std::floor (t + 0.3) - 0.5) - 1;
        const float to = static_cast<float> (std::pow (10.0, 0.45 * sweep));
        output.setTarget (to, chunk);
        if (output.remaining == 0) // (a turn of the sweep that lands where the last glide did)
            output.setTarget (to * 1.002f, chunk);
        lm.follow (output, clipDelay, false);
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < chunk; ++i)
                in[size_t (c)][size_t (i)] = kick (at + i, c, noise[c]);
        lm.begin (inPtr.data(), n, chunk, true);

        if (! tracking && at >= warmUp)
        {
            // From here on the references run on their own.
            tracking = true;
            boost = { lm.beforeDetector, lm.beforePower, lm.pendingBefore, lm.boost, lm.anchorBoost, lm.figureOutput };
            cut = { lm.afterDetector, lm.afterPower, lm.pendingAfter, lm.cut, lm.anchorCut, lm.cutLevel };
            ASSERT_TRUE (lm.following && ! lm.anchored);
        }

        // The mix: the input 8 dB down (the boost has work to do) and the output gain as the smoother steps it.
        Ramp mixRamp = output;
        for (int i = 0; i < chunk; ++i)
        {
            const float o = mixRamp.next();
            lowest = tracking ? std::min (lowest, static_cast<double> (o)) : lowest;
            highest = tracking ? std::max (highest, static_cast<double> (o)) : highest;
            for (int c = 0; c < n; ++c)
                work[size_t (c)][size_t (i)] = in[size_t (c)][size_t (i)] * 0.4f * o;
        }
        ref = work;
        if (tracking)
            boostReference (lm, boost, output, refPtr.data(), n, chunk);
        lm.applyBoost (workPtr.data(), n, chunk);
        if (tracking)
        {
            EXPECT_TRUE (closeSamples (work, ref, n)) << "boost stage's samples at " << at;
            EXPECT_LE (relative (lm.boost, boost.gain), figureBound) << at;
            EXPECT_LE (relative (lm.beforePower, boost.figure), figureBound) << at;
            EXPECT_LE (relative (lm.pendingBefore, boost.pending), figureBound) << at;
            EXPECT_LE (relative (lm.anchorBoost, boost.anchor), figureBound) << at;
        }

        // The clip stage: a soft curve, clipDelay samples late.
        for (int c = 0; c < n; ++c)
        {
            auto& l = line[size_t (c)];
            for (int i = 0; i < chunk; ++i)
                l[size_t (clipDelay + i)] = std::tanh (3.0f * work[size_t (c)][size_t (i)]);
            std::copy (l.begin(), l.begin() + chunk, work[size_t (c)].begin());
            std::copy (l.begin() + chunk, l.end(), l.begin());
        }
        ref = work;
        if (tracking)
            cutReference (lm, cut, lm.clock, refPtr.data(), n, chunk);
        lm.applyCut (workPtr.data(), n, chunk);
        output = mixRamp;
        if (! tracking)
            continue;
        EXPECT_TRUE (closeSamples (work, ref, n)) << "cut stage's samples at " << at;
        EXPECT_LE (relative (lm.cut, cut.gain), figureBound) << at;
        EXPECT_LE (relative (lm.afterPower, cut.figure), figureBound) << at;
        EXPECT_LE (relative (lm.pendingAfter, cut.pending), figureBound) << at;
        EXPECT_LE (relative (lm.anchorCut, cut.anchor), figureBound) << at;
        EXPECT_LE (relative (lm.cutLevel, cut.level), figureBound) << at;
        if (HasFailure())
            return;
    }
    // The run went where it should: the output swept, and both gains stand away from 1.
    EXPECT_GT (20 * std::log10 (highest / lowest), 15.0);
    EXPECT_GT (lm.boost, 1.01);
    EXPECT_LT (lm.cut, 0.99);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P (ChannelsAndChunks, LevelMatchMoving,
                          testing::Values (Moving { 2, 64 }, Moving { 2, 48 }, Moving { 2, 7 },
                                           Moving { 1, 64 }, Moving { 2, 512 }),
                          [] (const testing::TestParamInfo<Moving>& info) {
                              return std::to_string (info.param.channels) + "ch_chunk" + std::to_string (info.param.chunk);
                          });
// clang-format on

} // namespace
