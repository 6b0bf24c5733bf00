#pragma once

// Small helpers for the engine tests: a processor with parameters set in their own units,
// deterministic test signals, and block-wise processing of whole signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "TestSignals.h"
#include "shell/Plugin.h"

namespace engineTest
{
using testSignals::impulse;
using testSignals::noise;
using testSignals::Signal;
using testSignals::sine;

// The processor under test, heap-allocated as a host would have it.
struct Rig
{
    std::unique_ptr<Halvrin> h = std::make_unique<Halvrin>();
    juce::MidiBuffer midi;

    Halvrin& operator*() { return *h; }
    Halvrin* operator->() { return h.get(); }

    // A parameter in its own units (Hz, dB, percent, choice index, 0/1), through the
    // parameter object as the editor or a host would set it.
    Rig& set (const char* id, float value)
    {
        auto* p = h->parameters.getParameter (id);
        EXPECT_NE (p, nullptr) << id;
        if (p != nullptr)
            p->setValueNotifyingHost (p->convertTo0to1 (value));
        return *this;
    }

    Rig& prepare (double rate, int block)
    {
        h->prepareToPlay (rate, block);
        return *this;
    }

    int latency() const { return h->getLatencySamples(); }

    // One block in place; bypassed = true goes through the host's bypass entry point.
    void block (juce::AudioBuffer<float>& buffer, bool bypassed = false)
    {
        if (bypassed)
            h->processBlockBypassed (buffer, midi);
        else
            h->processBlock (buffer, midi);
    }

    // The whole signal in blocks of `blockSize`; returns the output.
    Signal run (const Signal& in, int blockSize, bool bypassed = false)
    {
        return run (in, std::vector<int> { blockSize }, bypassed);
    }

    // Called with a block's first sample and its length, before or after the block runs.
    using Hook = std::function<void (int start, int count)>;

    // The whole signal in blocks whose sizes cycle through `pattern`, with `before` and `after`
    // (where given) around each block.
    Signal run (const Signal& in, const std::vector<int>& pattern, bool bypassed = false, const Hook& before = {},
                const Hook& after = {})
    {
        const int channels = (int) in.size();
        const int length = (int) in[0].size();
        Signal out = in;
        juce::AudioBuffer<float> buffer (channels, *std::max_element (pattern.begin(), pattern.end()));
        size_t next = 0;
        for (int start = 0; start < length;)
        {
            const int count = std::min (pattern[next++ % pattern.size()], length - start);
            if (before)
                before (start, count);
            buffer.setSize (channels, count, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, in[(size_t) c].data() + start, count);
            block (buffer, bypassed);
            for (int c = 0; c < channels; ++c)
                std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + count,
                           out[(size_t) c].data() + start);
            if (after)
                after (start, count);
            start += count;
        }
        return out;
    }
};

// Settings under which the effect is a pure delay: lane A silent (drive 0), lane B off, no
// level matching. The dry path then carries no all-pass and every gain is exactly 1.
inline void transparent (Rig& rig) { rig.set ("amountA", 0.0f).set ("enableB", 0.0f).set ("match", 0.0f); }

// Everything running: both lanes, clip, matching, width away from 100.
inline void busy (Rig& rig)
{
    rig.set ("enableB", 1.0f)
        .set ("clip", 1.0f)
        .set ("match", 1.0f)
        .set ("amountA", 70.0f)
        .set ("amountB", 40.0f)
        .set ("widthA", 150.0f)
        .set ("widthB", 60.0f)
        .set ("modeA", 3.0f)
        .set ("modeB", 4.0f)
        .set ("ceiling", -3.0f);
}

// Whether out equals in delayed by `lag` samples, bit for bit, from sample `from` on; reports
// the first difference.
inline ::testing::AssertionResult delayedBy (const std::vector<float>& out, const std::vector<float>& in, int lag,
                                             int from = 0)
{
    for (size_t i = (size_t) std::max (from, 0); i < out.size(); ++i)
    {
        const float expected = (int) i >= lag ? in[i - (size_t) lag] : 0.0f;
        if (! (out[i] == expected))
            return ::testing::AssertionFailure() << "sample " << i << ": " << out[i] << " instead of " << expected;
    }
    return ::testing::AssertionSuccess();
}

inline bool allFinite (const std::vector<float>& v, size_t from = 0)
{
    for (size_t i = from; i < v.size(); ++i)
        if (! std::isfinite (v[i]))
            return false;
    return true;
}

inline float peak (const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX)
{
    float p = 0.0f;
    for (size_t i = from; i < std::min (to, v.size()); ++i)
        p = std::max (p, std::fabs (v[i]));
    return p;
}
} // namespace engineTest
