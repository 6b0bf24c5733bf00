/*
 * Drives a complete plug-in instance through short signals and compares what comes out sample by
 * sample, in many places with exact float equality. A test sets parameters on a Rig, prepares it
 * with a rate and a block size, then renders a Signal or single buffers and reads the engine's own
 * fields in between. State carries over from one run to the next on the same Rig, so a change made
 * between two runs is seen as a live move, while a prepare or reset makes the next block start at
 * its targets. Where two renders are compared, a further check often shows that the signal was not
 * silent or that the path under test really ran.
 */
#include "engine_fixture.h"

#include <cstring>
#include <functional>
#include <limits>

#include "dsp/Decibels.h"

using namespace engineTest;

namespace
{
// Copies each channel from sample `from` to its end, so `from` must not exceed a channel's length.
// With 6144 samples and `from` at 5632, the last 512 remain.
Signal tail (const Signal& s, int from)
{
    Signal t;
    for (const auto& ch : s)
        t.emplace_back (ch.begin() + from, ch.end());
    return t;
}

::testing::AssertionResult near (const std::vector<float>& a, const std::vector<float>& b, float tolerance,
                                 size_t from = 0)
{
    // The test is written as "not within tolerance" so that a NaN on either side fails; a plain
    // "greater than" would let it through. b must be at least as long as a, and an a that ends
    // before `from` passes with nothing compared.
    for (size_t i = from; i < a.size(); ++i)
        if (! (std::fabs (a[i] - b[i]) <= tolerance))
            return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}
} // namespace

TEST (RenderRamp, WalksLinearlyLandsExactlyAndIgnoresLastBitFlicker)
{
    // Steps of a quarter are exact in binary, so plain equality holds here. The fifth call shows
    // that a finished ramp stays on its target instead of stepping past it.
    Ramp r;
    r.snap (0.0f);
    r.setTarget (1.0f, 4);
    EXPECT_EQ (r.next(), 0.25f);
    EXPECT_EQ (r.next(), 0.5f);
    EXPECT_EQ (r.next(), 0.75f);
    EXPECT_EQ (r.next(), 1.0f);
    EXPECT_EQ (r.next(), 1.0f);
    EXPECT_TRUE (r.settled());

    // A target one ulp away is no change; two ulps away is.
    r.setTarget (std::nextafter (1.0f, 2.0f), 10);
    EXPECT_TRUE (r.settled());
    // Floats just above 1 are about 1.19e-7 apart, so adding 2.4e-7 lands two steps up.
    r.setTarget (1.0f + 2.4e-7f, 10);
    EXPECT_FALSE (r.settled());

    // A new target mid-glide starts from where the ramp stands.
    r.snap (1.0f);
    // Two of the four steps bring the ramp from 1 to 0.5. The new target is then 0.5 away over two
    // steps, giving 0.75 and 1.
    r.setTarget (0.0f, 4);
    r.next();
    r.next();
    r.setTarget (1.0f, 2);
    EXPECT_EQ (r.next(), 0.75f);
    EXPECT_EQ (r.next(), 1.0f);
}

TEST (Render, ParameterValuesAreConditionedOncePerBlock)
{
    struct Row
    {
        const char* what;
        int index;
        // A ceiling 0.00005 or 0.00009 away from -0.3 is pulled onto it, while one 0.0002 away is
        // kept. For a gain, 0.0009 dB counts as unity and 0.0011 dB does not.
        float raw;
        std::function<float (Engine&)> observed;
        float expected;
    };
    // Each observer reads the engine's working value after the block, not the parameter, so a row
    // sees the value as it was conditioned.
    auto ceiling = [] (Engine& e) { return e.ceilingSmooth; };
    auto output = [] (Engine& e) { return e.outputGain.current; };
    auto dry = [] (Engine& e) { return e.dryGain.current; };
    auto input = [] (Engine& e) { return e.inputGain.current; };
    auto wetA = [] (Engine& e) { return e.wetAGain.current; };
    auto wetB = [] (Engine& e) { return e.wetBGain.current; };
    // clang-format off
    const Row rows[] = {
        { "ceiling a hair above -0.3", params::ceiling, -0.29995f, ceiling, -0.3f },
        { "ceiling a hair below -0.3", params::ceiling, -0.30009f, ceiling, -0.3f },
        { "ceiling clearly off -0.3", params::ceiling, -0.2998f, ceiling, -0.2998f },
        { "output within 0.001 dB", params::output, 0.0009f, output, 1.0f },
        { "output just outside", params::output, 0.0011f, output, decibelGain (0.0011f) },
        { "dry within 0.001 dB", params::dry, -0.0009f, dry, 1.0f },
        { "input within 0.001 dB", params::input, 0.0005f, input, 1.0f },
        { "wetA within 0.001 dB", params::wetA, -0.0002f, wetA, 1.0f },
        { "wetB within 0.001 dB", params::wetB, 0.0009f, wetB, 1.0f },
        { "wetA at -60 dB is silence", params::wetA, -60.0f, wetA, 0.0f },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Rig rig;
        // Lane B has to be on for the wetB row, because its wet gain goes to zero when the lane is
        // off.
        rig.set ("enableB", 1.0f).prepare (48000.0, 64);
        rig->raw[(size_t) row.index]->store (row.raw);
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        // One block is enough: the first block after a prepare starts at the targets. A gain that
        // had to glide there would need 960 samples, not 64.
        rig.block (buffer);
        EXPECT_EQ (row.observed (rig->engine), row.expected);
    }
    // Guards the "just outside" row. If this gain rounded to 1, that row would pass even with the
    // value snapped to unity.
    EXPECT_NE (decibelGain (0.0011f), 1.0f);
}

TEST (Render, HeldBlocksStillSeeEveryMoveOfAValue)
{
    // After many blocks with every value held, one value moving (or turning into something that
    // is not a number, or a zero changing its sign) is read in the very next block, by itself.
    struct Row
    {
        const char* what;
        int index;
        float first, second;
        // Counted against the last good value, so the return from a NaN to -2 is one change. A
        // zero that turns negative counts as none, since 0 and -0 compare equal.
        int changes; // values found changed by the second
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // clang-format off
    const Row rows[] = {
        { "the first value, a little", params::amountA, 50.0f, 50.5f, 1 },
        { "the last value", params::bypass, 0.0f, 1.0f, 1 },
        { "a choice", params::modeB, 1.0f, 3.0f, 1 },
        { "a value that is not a number, then back", params::ceiling, nan, -2.0f, 1 },
        { "a zero that changes its sign", params::widthA, 0.0f, -0.0f, 0 },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Rig rig;
        rig.prepare (48000.0, 16);
        juce::AudioBuffer<float> buffer (2, 16);
        buffer.clear();
        // Ten blocks without a move bring the engine into the held state, which is where a missed
        // change would show.
        for (int k = 0; k < 10; ++k)
            rig.block (buffer);
        EXPECT_TRUE (rig->engine.settingsHeld);
        EXPECT_EQ (rig->engine.changes, 0);

        // Not a number is passed over: the last good value and the held settings stay.
        rig->raw[(size_t) row.index]->store (row.first);
        rig.block (buffer);
        // Read after the block has run. In the NaN row this is the value from before the NaN, and
        // it must still be there ten blocks later.
        const float heldBefore = rig->engine.lastGood[row.index];
        // A float differs from itself only when it is NaN, so this branch belongs to the ceiling
        // row.
        if (row.first != row.first)
            EXPECT_EQ (rig->engine.changes, 0);
        else
            EXPECT_EQ (rig->engine.lastGood[row.index], row.first);
        for (int k = 0; k < 10; ++k)
            rig.block (buffer);
        EXPECT_TRUE (rig->engine.settingsHeld);
        EXPECT_EQ (rig->engine.lastGood[row.index], row.first == row.first ? row.first : heldBefore);

        rig->raw[(size_t) row.index]->store (row.second);
        rig.block (buffer);
        EXPECT_EQ (rig->engine.changes, row.changes);
        // Compares bytes because an ordinary comparison cannot tell 0 from -0. The new sign must
        // be stored even though no change was counted.
        EXPECT_EQ (std::memcmp (&rig->engine.lastGood[row.index], &row.second, sizeof (float)), 0);
        // The move is reported for a single block; with nothing new to read, the count falls back
        // to zero and the settings are held again.
        rig.block (buffer);
        EXPECT_TRUE (rig->engine.settingsHeld);
        EXPECT_EQ (rig->engine.changes, 0);
    }
}

TEST (Render, FlStudioHoldsTheHighCutsUntilTheyMove)
{
    for (bool fl : { false, true })
    {
        SCOPED_TRACE (fl ? "FL Studio" : "any other host");
        // Set before the Rig is built, because the engine already carries the flag straight after
        // construction, as the check below shows.
        setInFlStudio (fl);
        Rig rig;
        EXPECT_EQ (rig->engine.reading.inFlStudio, fl);
        rig.set ("enableB", 1.0f).prepare (48000.0, 32);
        auto& strand = rig->engine.strands[0];
        juce::AudioBuffer<float> buffer (2, 32);
        // Moves both high cuts together and renders one block, so each call is one look by the
        // engine at the new pair.
        auto step = [&] (float highA, float highB) {
            rig->raw[params::highA]->store (highA);
            rig->raw[params::highB]->store (highB);
            buffer.clear();
            rig.block (buffer);
        };

        // A flicker of a few thousandths of a hertz is ignored in FL Studio only.
        step (16000.005f, 15999.996f);
        EXPECT_EQ (strand.laneA.currentHigh, fl ? 16000.0f : 16000.005f);
        EXPECT_EQ (strand.laneB.currentHigh, fl ? 16000.0f : 15999.996f);

        // Once moved by 0.01 Hz or more, every value counts, even one close to the start.
        step (16000.02f, 15999.98f);
        EXPECT_EQ (strand.laneA.currentHigh, 16000.02f);
        EXPECT_EQ (strand.laneB.currentHigh, 15999.98f);
        // The same pair that was ignored in the first step is now taken in either host.
        step (16000.005f, 15999.996f);
        EXPECT_EQ (strand.laneA.currentHigh, 16000.005f);
        EXPECT_EQ (strand.laneB.currentHigh, 15999.996f);

        // A reset arms the hold again.
        rig->reset();
        // These values are already stored from the step before the reset. With the hold armed
        // again they fall back to 16000, not to the last value in use.
        step (16000.005f, 15999.996f);
        EXPECT_EQ (strand.laneA.currentHigh, fl ? 16000.0f : 16000.005f);
        EXPECT_EQ (strand.laneB.currentHigh, fl ? 16000.0f : 15999.996f);
    }
    // Put back so that later tests do not inherit the FL Studio setting. The checks in the loop
    // are EXPECTs, which do not return early, so a failed one still reaches this line.
    setInFlStudio (false);
}

TEST (Render, ImpulseLeavesExactlyOneLatencyLate)
{
    struct Row
    {
        double rate;
        int channels;
        int block;
        // In samples, and not proportional to the rate: 80 at 48 kHz but 224 at four times that.
        // The 48 kHz rows show that neither the block size nor the channel count changes it.
        int latency;
    };
    const Row rows[] = { { 48000.0, 2, 512, 80 },  { 44100.0, 2, 64, 76 },     { 22050.0, 2, 100, 54 },
                         { 96000.0, 2, 512, 128 }, { 192000.0, 2, 1024, 224 }, { 8000.0, 1, 32, 40 },
                         { 48000.0, 1, 7, 80 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, " << row.channels << " ch, blocks of " << row.block);
        Rig rig;
        transparent (rig);
        rig.prepare (row.rate, row.block);
        // An ASSERT, because comparing against an impulse shifted by the wrong latency would say
        // nothing more.
        ASSERT_EQ (rig.latency(), row.latency);
        const auto in = impulse (row.channels, 1500, 3, 0.75f);
        const auto out = rig.run (in, row.block);
        for (int c = 0; c < row.channels; ++c)
            EXPECT_TRUE (delayedBy (out[(size_t) c], in[(size_t) c], row.latency));
    }
}

TEST (Render, FirstBlockAfterAResetStartsAtTheTargets)
{
    Rig rig;
    transparent (rig);
    rig.set ("output", -6.0f).set ("dry", -3.0f).prepare (48000.0, 256);
    const auto in = noise (2, 1024);
    // The grouping matters: dry gain first, then output gain. Float products round differently
    // when regrouped, and the comparison is exact. The ASSERT returns from the lambda alone, so a
    // failure in the first render does not stop the second.
    auto expectScaled = [&] (const Signal& out, float o, float d) {
        const int lag = rig.latency();
        for (size_t i = (size_t) lag; i < out[0].size(); ++i)
            ASSERT_EQ (out[0][i], o * (d * in[0][i - (size_t) lag])) << i;
    };
    expectScaled (rig.run (in, 256), decibelGain (-6.0f), decibelGain (-3.0f));

    // Changed while stopped: the first block after the reset jumps, it does not fade.
    rig.set ("output", -12.0f);
    rig->reset();
    expectScaled (rig.run (in, 256), decibelGain (-12.0f), decibelGain (-3.0f));
}

TEST (Render, OutputGainGlidesLinearlyOverTwentyMilliseconds)
{
    Rig rig;
    transparent (rig);
    rig.prepare (48000.0, 512);
    const int delay = rig->engine.delay;
    const Signal dc (2, std::vector<float> (4096, 0.5f));
    // Eight blocks of constant input fill the delay before the gain moves, so what follows differs
    // from 0.5 only through the gain.
    rig.run (dc, 512);

    rig.set ("output", -6.0f);
    const auto out = rig.run (dc, 512);
    const float target = decibelGain (-6.0f);
    // Sample k of the glide leaves the clip stage `delay` samples later.
    std::vector<float> o;
    // Dividing by the constant 0.5 is exact and leaves the gain itself, one value per sample.
    for (int k = 0; k < 1200; ++k)
        o.push_back (out[0][(size_t) (delay + k)] / 0.5f);
    // Twenty milliseconds at 48 kHz are 960 samples. From 1 to about 0.501 that makes a step of
    // roughly -0.00052, so the tolerance of 5e-5 below is a tenth of a step and a glide one sample
    // early or late fails.
    const float step = (target - 1.0f) / 960.0f;
    for (int k = 0; k < 959; ++k)
        ASSERT_NEAR (o[(size_t) k], 1.0f + step * (float) (k + 1), 5e-5f) << k;
    // Index 959 is the 960th step. From there the gain must equal the target exactly, with no
    // rounding left over from the accumulated steps.
    for (int k = 959; k < 1200; ++k)
        ASSERT_EQ (o[(size_t) k], target) << k;
    // Together with the loop above this pins the end of the glide: one sample earlier it has not
    // arrived.
    EXPECT_NE (o[958], target);
}

TEST (Render, BypassFadesToTheDelayedInputInFortyMilliseconds)
{
    struct Row
    {
        double rate;
        bool hostBypass;
        int block;
    };
    const Row rows[] = {
        { 48000.0, false, 256 }, { 48000.0, true, 256 }, { 44100.0, false, 100 }, { 96000.0, true, 1024 }
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate
                                         << (row.hostBypass ? " through processBlockBypassed" : " through \"bypass\""));
        Rig rig;
        busy (rig);
        rig.prepare (row.rate, row.block);
        const int lag = rig.latency();
        // The length of the fade in samples: 1920 at 48 kHz, 1764 at 44.1 kHz and 3840 at 96 kHz.
        const int n40 = (int) (0.04 * row.rate);
        // A whole number of blocks, so the switch falls exactly on a block boundary and the fade
        // starts with the first sample of `rest`.
        const int before = 40 * row.block;
        const auto in = noise (2, before + n40 + 3000, 0.7f, 7);
        Signal head, rest;
        for (const auto& ch : in)
        {
            head.emplace_back (ch.begin(), ch.begin() + before);
            rest.emplace_back (ch.begin() + before, ch.end());
        }
        // Two runs on one Rig form one continuous stream; the delay lines and the fade carry on
        // from the first into the second.
        const auto first = rig.run (head, row.block);
        if (! row.hostBypass)
            rig.set ("bypass", 1.0f);
        const auto second = rig.run (rest, row.block, row.hostBypass);

        for (int c = 0; c < 2; ++c)
        {
            std::vector<float> out = first[(size_t) c];
            // Joined again so that the first samples after the switch can be compared with input
            // from before it. At 48 kHz in blocks of 256 the switch is at 10240, the output equals
            // the delayed input from 12159 on, and 12158 still differs.
            out.insert (out.end(), second[(size_t) c].begin(), second[(size_t) c].end());
            // b reaches 1 with the n40-th sample after the switch.
            EXPECT_TRUE (delayedBy (out, in[(size_t) c], lag, before + n40 - 1));
            EXPECT_NE (out[(size_t) (before + n40 - 2)], in[(size_t) c][(size_t) (before + n40 - 2 - lag)]);
            // The very first sample after the switch must not be the plain input yet, which would
            // be a jump instead of a fade.
            EXPECT_NE (out[(size_t) before], in[(size_t) c][(size_t) (before - lag)]);
        }
    }
}

TEST (Render, LongBlocksAreCutIntoChunksOfThePreparedSize)
{
    const auto in = noise (2, 3 * 4096, 0.6f, 3);
    // The reference is fed the chunks themselves as host blocks.
    struct Row
    {
        const char* what;
        // The size given to prepare, and the size of the host blocks then fed in, which is larger
        // in each row.
        int prepared, blocks;
        bool match;
        std::vector<int> chunks;
    };
    // clang-format off
    const Row rows[] = {
        { "4096 into eight chunks of 512", 512, 4096, true, { 512 } },
        { "1000 into fifteen chunks of 64 and one of 40", 64, 1000, true,
          { 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 40 } },
        { "prepared for 0: chunks of one sample", 0, 512, true, { 1 } },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Rig chunked, reference;
        for (Rig* r : { &chunked, &reference })
        {
            busy (*r);
            r->set ("match", row.match ? 1.0f : 0.0f);
        }
        chunked.prepare (48000.0, row.prepared);
        // The reference cannot be told 0 as well, so it is prepared for the one-sample chunks that
        // the other instance is expected to fall back to.
        reference.prepare (48000.0, std::max (1, row.prepared));
        const auto a = chunked.run (in, row.blocks);
        // Exact equality shows that cutting inside the engine leaves the same state behind as
        // separate host calls: glides, filters and level matching must not notice who did the
        // cutting.
        const auto b = reference.run (in, row.chunks);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (a[(size_t) c], b[(size_t) c]);
    }
}

TEST (Render, LaneBKeepsRunningWhileItFadesOutThenStops)
{
    Rig fading, never;
    fading.set ("enableB", 1.0f).set ("match", 0.0f).prepare (48000.0, 512);
    never.set ("enableB", 0.0f).set ("match", 0.0f).prepare (48000.0, 512);
    const auto in = noise (2, 4096, 0.5f, 11);
    fading.run (in, 512);
    never.run (in, 512);

    fading.set ("enableB", 0.0f);
    auto& laneB = fading->engine.strands[1].laneB;
    auto& wetB = fading->engine.wetBGain;
    // The shaper's stored input serves as a sign of life: it moves while the lane is being fed and
    // stays put once the lane stops.
    const float inputAtSwitch = laneB.colours[laneB.activeSlot].shaper.input (1);
    juce::AudioBuffer<float> buffer (2, 512);
    // Refills the shared buffer with the same first 512 samples on each call, because rendering
    // overwrites it in place. Both instances therefore get identical input, block for block.
    auto feed = [&] (Rig& rig) {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, in[(size_t) c].data(), 512);
        rig.block (buffer);
    };

    // 960 samples of fade: lane B still runs through the first two blocks.
    feed (fading);
    feed (never);
    // 512 of the 960 samples are done, so the gain is still above zero. The remaining 448 fall
    // within the next block, after which it must be exactly zero.
    EXPECT_GT (wetB.current, 0.0f);
    EXPECT_NE (laneB.colours[laneB.activeSlot].shaper.input (1), inputAtSwitch);
    feed (fading);
    feed (never);
    EXPECT_EQ (wetB.current, 0.0f);
    EXPECT_TRUE (wetB.settled());

    // From here lane B stands still and the output is that of an instance that never had it.
    const auto frozen = laneB;
    // Compares the shaper history of both colour slots byte for byte, plus one stored value from
    // each of three filters and the drive. One sample processed by the lane would be expected to
    // disturb some of these.
    auto same = [] (const ov::Lane& a, const ov::Lane& b) {
        for (int slot = 0; slot < 2; ++slot)
        {
            const auto& x = a.colours[slot].shaper;
            const auto& y = b.colours[slot].shaper;
            if (x.base != y.base || std::memcmp (x.x, y.x, sizeof (x.x)) != 0
                || std::memcmp (x.y, y.y, sizeof (x.y)) != 0)
                return false;
        }
        return a.hp1.z1 == b.hp1.z1 && a.hp2.z2 == b.hp2.z2 && a.body.z1 == b.body.z1
            && a.currentDrive == b.currentDrive;
    };
    for (int k = 0; k < 3; ++k)
    {
        feed (fading);
        // Both instances render into the same buffer, so the first result has to be copied out
        // before the second feed overwrites it.
        std::vector<float> a (buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
        std::vector<float> a1 (buffer.getReadPointer (1), buffer.getReadPointer (1) + 512);
        feed (never);
        std::vector<float> b (buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
        std::vector<float> b1 (buffer.getReadPointer (1), buffer.getReadPointer (1) + 512);
        EXPECT_EQ (a, b);
        EXPECT_EQ (a1, b1);
        EXPECT_TRUE (same (frozen, laneB));
    }
    // The stopped lane's output buffer must hold zeros and not keep the last block it rendered.
    for (float x : fading->engine.laneBOut[1])
        ASSERT_EQ (x, 0.0f);
}

TEST (Render, SoloBRunsLaneBEvenWhenItIsSwitchedOff)
{
    Rig off, on;
    // Monitor 2 is Solo B. The two instances differ in enableB alone, so equal output means that
    // soloing overrides the switch.
    off.set ("enableB", 0.0f).set ("monitor", 2.0f).set ("amountB", 30.0f).set ("wetB", -4.0f).prepare (48000.0, 256);
    on.set ("enableB", 1.0f).set ("monitor", 2.0f).set ("amountB", 30.0f).set ("wetB", -4.0f).prepare (48000.0, 256);
    const auto in = noise (2, 4096, 0.5f, 5);
    const auto a = off.run (in, 256);
    const auto b = on.run (in, 256);
    EXPECT_EQ (a, b);
    EXPECT_TRUE (off->engine.strands[0].laneB.tuned);
    // Two silent outputs would also be equal, so the solo has to be audible.
    EXPECT_GT (peak (a[0]), 0.05f);
    // The wet gain follows its own parameter and the gate is fully open, although the lane is
    // switched off here.
    EXPECT_EQ (off->engine.wetBGain.current, decibelGain (-4.0f));
    EXPECT_EQ (off->engine.gateB.current, 1.0f);
}

TEST (Render, ASilentLaneALeavesTheDryPathUntouched)
{
    struct Row
    {
        const char* what;
        const char* id;
        float value;
    };
    const Row rows[] = { { "drive 0", "amountA", 0.0f }, { "wet at -60 dB", "wetA", -60.0f } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Rig rig;
        rig.set ("match", 0.0f).set (row.id, row.value).prepare (48000.0, 512);
        const auto in = noise (2, 8192, 0.5f, 9);
        const auto out = rig.run (in, 512);
        // Either setting closes the gate as well as making the lane silent. With the gate shut,
        // the dry path is an exact delayed copy, free of the lane's all-pass.
        EXPECT_EQ (rig->engine.gateA.current, 0.0f);
        EXPECT_EQ (rig->engine.wetAGain.current, 0.0f);
        for (int c = 0; c < 2; ++c)
            EXPECT_TRUE (delayedBy (out[(size_t) c], in[(size_t) c], rig.latency()));
    }

    // Fading the gate out: afterwards the dry path is the plain delayed input again.
    Rig rig;
    rig.set ("match", 0.0f).prepare (48000.0, 512);
    const auto in = noise (2, 4096, 0.5f, 9);
    rig.run (in, 512);
    rig.set ("amountA", 0.0f);
    const auto out = rig.run (in, 512);
    EXPECT_EQ (rig->engine.gateA.current, 0.0f);
    // The fade must be visible from the start; otherwise the next check could pass without the
    // gate ever having been open.
    EXPECT_FALSE (delayedBy (out[0], in[0], rig.latency(), 0));
    // The 20 ms fade is 960 samples and leaves the engine `delay` samples later. The comparison
    // begins 200 samples after that.
    EXPECT_TRUE (delayedBy (out[0], in[0], rig.latency(), 960 + rig->engine.delay + 200));
}

TEST (Render, MonoRunsOneStrandAndIgnoresWidth)
{
    const auto stereo = noise (2, 4096, 0.5f, 21);
    const Signal mono { stereo[0] };
    const Signal twin { stereo[0], stereo[0] };
    Signal outs[2];
    for (int k = 0; k < 2; ++k)
    {
        Rig rig;
        // The two passes use opposite extremes of width for each lane, so any effect of width on a
        // mono signal would make the outputs differ.
        rig.set ("enableB", 1.0f)
            .set ("match", 0.0f)
            .set ("widthA", k == 0 ? 0.0f : 200.0f)
            .set ("widthB", k == 0 ? 200.0f : 0.0f);
        rig.prepare (48000.0, 512);
        outs[k] = rig.run (mono, 512);
        // A strand that was never tuned was never run: with one channel the second strand stays
        // idle.
        EXPECT_FALSE (rig->engine.strands[1].laneA.tuned);
        EXPECT_FALSE (rig->engine.strands[1].laneB.tuned);
    }
    EXPECT_EQ (outs[0], outs[1]);

    // A mono channel is processed exactly like either side of identical stereo.
    Rig rig;
    rig.set ("enableB", 1.0f).set ("match", 0.0f).prepare (48000.0, 512);
    // Identical channels have no side signal, so each must match the mono render bit for bit,
    // whatever width that render was given.
    const auto both = rig.run (twin, 512);
    EXPECT_EQ (both[0], outs[0][0]);
    EXPECT_EQ (both[1], outs[0][0]);
}

TEST (Render, MonitorModesSplitTheMixAfterAShortDip)
{
    const auto in = noise (2, 6144, 0.5f, 13);
    // Indexed by monitor mode: 0 full mix, 1 Solo A, 2 Solo B, 3 wet only, 4 dry only.
    Signal out[5];
    for (int mode = 0; mode < 5; ++mode)
    {
        Rig rig;
        rig.set ("enableB", 1.0f).set ("match", 0.0f).set ("widthA", 140.0f).set ("widthB", 30.0f).set ("dry", -2.0f);
        rig.prepare (48000.0, 512);
        // Switched after the first stretch: the output dips to silence for a few milliseconds
        // and comes back on the new path, every gain already where it belongs.
        rig.run (tail (in, 6144 - 512), 512);
        rig.set ("monitor", (float) mode);
        out[mode] = rig.run (in, 512);
    }
    for (int c = 0; c < 2; ++c)
    {
        std::vector<float> wet (out[3][(size_t) c].size()), full (wet.size());
        for (size_t i = 0; i < wet.size(); ++i)
        {
            // The modes must add up: each part carries the same gains and delay alone as it does
            // in the mix. The sums are rounded in a different order, so they are compared within a
            // tolerance instead of exactly.
            wet[i] = out[1][(size_t) c][i] + out[2][(size_t) c][i];
            full[i] = out[3][(size_t) c][i] + out[4][(size_t) c][i];
        }
        // Once the dip is over: 3 ms down on the old path, silent while the delay lines
        // drain, 3 ms up (about 370 samples at 48 kHz).
        const size_t from = 512;
        EXPECT_TRUE (near (out[3][(size_t) c], wet, 2e-6f, from)) << "Wet only = Solo A + Solo B";
        EXPECT_TRUE (near (out[0][(size_t) c], full, 2e-6f, from)) << "Full mix = Wet only + Dry only";
        // Without these floors the sums above could hold between silent signals.
        EXPECT_GT (peak (out[1][(size_t) c], from), 0.01f);
        EXPECT_GT (peak (out[2][(size_t) c], from), 0.01f);
        EXPECT_GT (peak (out[4][(size_t) c], from), 0.1f);
    }

    // Level matching steers only the full mix.
    for (int mode = 0; mode < 5; ++mode)
    {
        Rig rig;
        rig.set ("match", 1.0f).set ("monitor", (float) mode).prepare (48000.0, 64);
        rig.run (tail (in, 6000), 64);
        EXPECT_EQ (rig->engine.levelMatch.active, mode == 0) << mode;
    }
}

TEST (Render, WidthScalesEachLanesSideSignal)
{
    const auto in = noise (2, 4096, 0.5f, 17);
    auto wetOnly = [&] (float width) {
        Rig rig;
        // Monitor 3 leaves the dry signal out, which would otherwise add a side signal that width
        // does not touch.
        rig.set ("match", 0.0f).set ("monitor", 3.0f).set ("widthA", width).prepare (48000.0, 512);
        return rig.run (in, 512);
    };
    const auto w0 = wetOnly (0.0f), w100 = wetOnly (100.0f), w200 = wetOnly (200.0f);
    float side = 0.0f;
    for (size_t i = 0; i < in[0].size(); ++i)
    {
        // At width 0 the channels agree. Going from 100 to 200 doubles left minus right and leaves
        // left plus right as it was, so width acts on the side signal and not on the level of the
        // middle.
        ASSERT_NEAR (w0[0][i], w0[1][i], 2e-6f) << i;
        const float s100 = w100[0][i] - w100[1][i];
        ASSERT_NEAR (w200[0][i] - w200[1][i], 2.0f * s100, 4e-6f) << i;
        ASSERT_NEAR (w200[0][i] + w200[1][i], w100[0][i] + w100[1][i], 4e-6f) << i;
        side = std::max (side, std::fabs (s100));
    }
    EXPECT_GT (side, 0.05f); // the lane has a side signal to work on
}

TEST (Render, SmoothedValuesTakeAFourMillisecondStepPerSubBlock)
{
    Rig rig;
    rig.prepare (48000.0, 32);
    juce::AudioBuffer<float> buffer (2, 32);
    buffer.clear();
    // The first block puts the smoothed values straight on their targets, which gives the steps
    // below a known start.
    rig.block (buffer);
    EXPECT_EQ (rig->engine.widthASmooth, 100.0f);

    rig.set ("widthA", 200.0f).set ("dip", -1.9f);
    rig.block (buffer);
    // One block of 32 samples at 48 kHz lasts 2/3 ms, a sixth of the 4 ms time constant. So the
    // width goes from 100 to about 115.35 and the dip from -7.9 to about -6.98.
    const float k = 1.0f - std::exp (-1.0f / 6.0f);
    EXPECT_NEAR (k, 0.1535f, 1e-4f);
    EXPECT_NEAR (rig->engine.widthASmooth, 100.0f + k * 100.0f, 1e-4f);
    EXPECT_NEAR (rig->engine.dipSmooth, -7.9f + k * 6.0f, 1e-5f);
    // The block is a single sub-block, so its whole ramp holds the one smoothed value.
    for (float w : rig->engine.widthARamp)
        EXPECT_EQ (w, rig->engine.widthASmooth);
    // Close enough is exactly there.
    for (int i = 0; i < 60; ++i)
        rig.block (buffer);
    // After 61 steps the pure exponential would still be about 0.004 short of 200, so exact
    // equality needs the final jump onto the target.
    EXPECT_EQ (rig->engine.widthASmooth, 200.0f);
}

TEST (Render, UnpreparedBlocksAndExtraChannelsPassUntouched)
{
    {
        Rig rig;
        const auto in = noise (2, 512);
        // Without a prepare the samples come back as they went in, with no latency. The block is
        // not counted as a first one either; prepareToPlay is what arms that.
        EXPECT_EQ (rig.run (in, 512), in);
        EXPECT_FALSE (rig->engine.firstBlock);
        rig->prepareToPlay (48000.0, 512);
        EXPECT_TRUE (rig->engine.firstBlock);
    }
    {
        Rig rig;
        rig.prepare (48000.0, 256);
        const auto in = noise (3, 2048, 0.5f, 4);
        const auto out = rig.run (in, 256);
        // The third channel is neither processed nor delayed, so it runs ahead of the other two by
        // the latency.
        EXPECT_EQ (out[2], in[2]);
        EXPECT_NE (out[0], in[0]);
        EXPECT_NE (out[1], in[1]);
    }
}

TEST (Render, TheDryPathTakesTheAllPassOfEachGatedLane)
{
    // A second-order all-pass turns its centre frequency upside down and leaves its level: with
    // one lane gated in, a sine at that lane's low cut leaves the dry path inverted.
    struct Row
    {
        const char* what;
        bool laneA, laneB;
        const char* lowId;
        float low;
    };
    const Row rows[] = { { "lane A at its low cut", true, false, "lowA", 200.0f },
                         { "lane B at its low cut", false, true, "lowB", 120.0f } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Rig rig;
        // Monitor 4 is dry only. The wet lanes are not heard, yet their gates still decide which
        // all-pass the dry signal goes through.
        rig.set ("match", 0.0f).set ("monitor", 4.0f).set ("amountA", row.laneA ? 50.0f : 0.0f);
        rig.set ("enableB", row.laneB ? 1.0f : 0.0f).set (row.lowId, row.low).prepare (48000.0, 512);
        const auto in = sine (1, 48000, 0.5f, row.low, 48000.0);
        const auto out = rig.run (in, 512);
        const int lag = rig.latency();
        // Skips the first half second so that the filter's start-up has died away. What remains is
        // compared with the negated input, moved by the latency.
        for (size_t i = 24000; i < out[0].size(); ++i)
            ASSERT_NEAR (out[0][i], -in[0][i - (size_t) lag], 2e-3f) << i;
    }
}

// The lanes and the stereo mix have a second encoding for CPUs whose shaper runs on AVX-512
// (three-operand forms, 32 registers). It must round every sample as the baseline does: the
// same engine with it allowed and with it refused gives the same bytes, through every path the
// encoding covers or hands back (pieces of sub-blocks, single samples, crossfades, gliding cuts,
// lanes stopping and starting, mono, High and Ultra, samples that are not numbers).
TEST (Render, TheWideEncodingGivesTheBaselineBytes)
{
    {
        Rig probe;
        // Skipping returns from the test at once. A first check is needed because without the wide
        // encoding both renders below would be the baseline, and their equality would be empty.
        if (! probe->kernel.use (ov::Isa::avx512) || ! Engine::wideEncoding())
            GTEST_SKIP() << "no wide encoding in this build or on this CPU";
    }
    using Steer = std::function<void (Rig&, int block)>;
    struct Case
    {
        const char* name;
        std::function<void (Rig&)> setup;
        int channels;
        std::vector<int> blocks;
        Steer steer;
    };
    // An empty function, which the render loop tests for before calling.
    const Steer none;
    // Modes, cuts, drive and lane B's switch moving every few blocks: crossfades between colour
    // slots, gliding low cuts (the all-passes retuned per chunk) and lanes fading out and back.
    const Steer moving = [] (Rig& rig, int b) {
        if (b % 7 == 3)
            rig.set ("modeA", (float) (b / 7 % 5)).set ("modeB", (float) ((b / 7 + 2) % 5));
        if (b % 5 == 1)
            rig.set ("lowA", b % 2 == 0 ? 40.0f : 120.0f).set ("lowB", b % 3 == 0 ? 30.0f : 90.0f);
        if (b % 11 == 6)
            rig.set ("amountA", b % 2 == 0 ? 0.0f : 65.0f);
        if (b % 13 == 9)
            rig.set ("enableB", b % 2 == 0 ? 0.0f : 1.0f);
    };
    // These add up to 271 samples, so the pattern keeps shifting against sub-blocks of 32. It
    // includes a block of a single sample.
    const std::vector<int> ragged { 37, 5, 1, 3, 128, 64, 2, 31 };
    // clang-format off
    const Case cases[] = {
        { "busy at 512",                 busy,                                         2, { 512 }, none },
        { "busy in ragged blocks",       busy,                                         2, ragged,  none },
        { "defaults",                    [] (Rig&) {},                                 2, { 256 }, none },
        { "lane B alone",                [] (Rig& r) { busy (r); r.set ("amountA", 0.0f); }, 2, { 100 }, none },
        { "mono",                        busy,                                         1, { 64 },  none },
        { "moving, stereo",              busy,                                         2, { 96 },  moving },
        { "moving, ragged",              busy,                                         2, ragged,  moving },
        { "High",                        [] (Rig& r) { busy (r); r.set ("quality", 1.0f); }, 2, { 128 }, moving },
        { "Ultra",                       [] (Rig& r) { busy (r); r.set ("quality", 2.0f); }, 2, ragged,  none },
    };
    // clang-format on
    const int length = 24000;
    Signal in = noise (2, length, 0.4f, 7);
    const Signal tone = sine (2, length, 0.5f, 55.0, 48000.0);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            in[(size_t) c][(size_t) i] += tone[(size_t) c][(size_t) i];
    for (const Case& k : cases)
    {
        SCOPED_TRACE (k.name);
        // A copy for each case, cut to its channel count, so the samples spoiled below do not leak
        // into the next case.
        Signal x (in.begin(), in.begin() + k.channels);
        // A few samples that are not numbers, and one finite but absurdly loud.
        x[0][5000] = std::numeric_limits<float>::quiet_NaN();
        // In mono this is channel 0 as well, so that one channel gets the NaN, the infinity and
        // the loud sample.
        x[(size_t) k.channels - 1][9001] = std::numeric_limits<float>::infinity();
        x[0][15000] = 3e38f;
        Signal out[2];
        bool ranWide[2] = { false, false };
        for (int allowed = 0; allowed < 2; ++allowed)
        {
            Rig rig;
            k.setup (rig);
            // Asked for in both passes, so the shaper kernel is the same and `wideAllowed` is the
            // one thing that differs.
            rig->kernel.use (ov::Isa::avx512);
            rig.prepare (48000.0, 512);
            rig->engine.wideAllowed = allowed == 1;
            int block = 0;
            // The first callback steers the parameters ahead of a block, using a count that
            // restarts with each pass, so both passes get the same moves at the same samples. The
            // second notes whether the wide encoding was in use.
            out[allowed] = rig.run (
                x, k.blocks, false,
                [&] (int, int) {
                    if (k.steer)
                        k.steer (rig, block);
                    ++block;
                },
                [&] (int, int) { ranWide[allowed] = ranWide[allowed] || rig->engine.wide; });
        }
        // Shows that the two passes took different encodings; otherwise the byte comparison could
        // be the baseline against itself.
        EXPECT_FALSE (ranWide[0]);
        EXPECT_TRUE (ranWide[1]);
        // Bytes, not values: a NaN never equals itself, which would fail identical outputs, and 0
        // equals -0, which would hide a real difference.
        for (int c = 0; c < k.channels; ++c)
            EXPECT_EQ (0, std::memcmp (out[0][(size_t) c].data(), out[1][(size_t) c].data(), sizeof (float) * length))
                << "channel " << c;
    }
}
