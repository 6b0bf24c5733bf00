// One bad sample from upstream (NaN or infinite) must not silence the track: the recursive
// filters are guarded, so the output is finite again within 100 ms of the input being finite,
// in every monitor mode and with or without bypass; with bypass settled the output is the
// delayed input itself.

#include "engine_fixture.h"

#include <limits>

using namespace engineTest;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

enum class Bypass
{
    off,
    parameter,
    host,
    fading
};

struct Case
{
    std::string name;
    int monitor = 0;
    Bypass bypass = Bypass::off;
    float bad = notANumber;
    int badLength = 1; // consecutive bad samples
    bool bothChannels = false;
    double rate = 48000.0;
    bool clip = true;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    const char* bypassNames[] = { "", ", bypass on", ", host bypass", ", bypass fading in" };
    for (int monitor = 0; monitor < 5; ++monitor)
        for (auto bypass : { Bypass::off, Bypass::parameter, Bypass::host })
            for (float bad : { notANumber, infinity })
            {
                Case c;
                c.monitor = monitor;
                c.bypass = bypass;
                c.bad = bad;
                c.name = std::string (params::monitorTexts[monitor]) + bypassNames[(int) bypass]
                    + (bad != bad ? ", NaN" : ", +inf");
                all.push_back (c);
            }
    auto add = [&] (std::string name, auto change) {
        Case c;
        c.name = std::move (name);
        change (c);
        all.push_back (c);
    };
    add ("minus infinity on both channels", [] (Case& c) {
        c.bad = -infinity;
        c.bothChannels = true;
    });
    add ("a whole block of NaN", [] (Case& c) {
        c.badLength = 700;
        c.bothChannels = true;
    });
    add ("bypass switched on just before", [] (Case& c) { c.bypass = Bypass::fading; });
    add ("22.05 kHz, clip at the base rate", [] (Case& c) { c.rate = 22050.0; });
    add ("22.05 kHz, bypass on", [] (Case& c) {
        c.rate = 22050.0;
        c.bypass = Bypass::parameter;
    });
    add ("clip off", [] (Case& c) {
        c.clip = false;
        c.bad = infinity;
    });
    add ("a finite sample too large for any filter", [] (Case& c) {
        c.bad = 3.0e38f;
        c.badLength = 3;
    });
    add ("a finite 1e30", [] (Case& c) {
        c.bad = 1.0e30f;
        c.bothChannels = true;
    });
    return all;
}
} // namespace

TEST (EngineNonFinite, OutputRecoversWithinAHundredMilliseconds)
{
    const int block = 256;
    for (const auto& k : cases())
    {
        SCOPED_TRACE (k.name);
        Rig rig;
        rig.set ("enableB", 1.0f).set ("match", 1.0f).set ("clip", k.clip ? 1.0f : 0.0f).set ("amountA", 80.0f);
        rig.set ("widthA", 160.0f).set ("ceiling", -2.0f).set ("monitor", (float) k.monitor);
        if (k.bypass == Bypass::parameter)
            rig.set ("bypass", 1.0f);
        rig.prepare (k.rate, block);
        const bool host = k.bypass == Bypass::host;
        const int settle = 16 * block, at = settle + 100;
        const int recovered = at + k.badLength + (int) (0.1 * k.rate);
        const int length = recovered + (int) (0.3 * k.rate);
        auto in = noise (2, length, 0.5f, 47);
        for (int c = 0; c < (k.bothChannels ? 2 : 1); ++c)
            for (int i = at; i < at + k.badLength; ++i)
                in[(size_t) c][(size_t) i] = k.bad;

        Signal out;
        if (k.bypass == Bypass::fading)
        {
            Signal head, rest;
            for (const auto& ch : in)
            {
                head.emplace_back (ch.begin(), ch.begin() + settle);
                rest.emplace_back (ch.begin() + settle, ch.end());
            }
            out = rig.run (head, block);
            rig.set ("bypass", 1.0f);
            const auto tail = rig.run (rest, block);
            for (int c = 0; c < 2; ++c)
                out[(size_t) c].insert (out[(size_t) c].end(), tail[(size_t) c].begin(), tail[(size_t) c].end());
        }
        else
            out = rig.run (in, block, host);

        for (int c = 0; c < 2; ++c)
        {
            EXPECT_TRUE (allFinite (std::vector<float> (out[(size_t) c].begin(), out[(size_t) c].begin() + at)));
            size_t lastBad = 0;
            for (size_t i = (size_t) at; i < out[(size_t) c].size(); ++i)
                if (! std::isfinite (out[(size_t) c][i]))
                    lastBad = i;
            EXPECT_LT (lastBad, (size_t) recovered)
                << "channel " << c << ": not a number " << (lastBad - (size_t) at) << " samples after the bad input";
            EXPECT_GT (peak (out[(size_t) c], (size_t) recovered), 0.05f) << "not silenced either";
            if (k.bypass != Bypass::off)
            {
                // Settled bypass: the input itself, one latency late, right after the bad
                // samples have gone through (or once the fade is complete).
                int from = at + k.badLength + rig.latency();
                if (k.bypass == Bypass::fading)
                    from = std::max (from, settle + (int) (0.04 * k.rate));
                EXPECT_TRUE (delayedBy (out[(size_t) c], in[(size_t) c], rig.latency(), from));
            }
        }
        EXPECT_TRUE (std::isfinite (rig->feed.inputLevel.load()));
        EXPECT_TRUE (std::isfinite (rig->feed.outputLevel.load()));
        EXPECT_LT (rig->feed.outputLevel.load(), 10.0f);
    }
}

TEST (EngineNonFinite, ParameterValuesThatAreNotNumbersAreHeld)
{
    // A host may hand over any value; one that is not a number keeps the last good one, so
    // nothing changes at all.
    const auto in = noise (2, 48000, 0.5f, 53);
    auto rigFor = [] (Rig& rig) { rig.set ("enableB", 1.0f).set ("clip", 1.0f).prepare (48000.0, 512); };
    Rig steady, disturbed;
    rigFor (steady);
    rigFor (disturbed);
    const auto expected = steady.run (in, 512);

    juce::AudioBuffer<float> buffer (2, 512);
    Signal out (2);
    for (int start = 0, n = 0; start < 48000; start += 512, ++n)
    {
        const int count = std::min (512, 48000 - start);
        // From the fourth block to the twentieth every parameter is NaN or infinite.
        for (int i = 0; i < params::count; ++i)
        {
            if (n == 4)
                disturbed->raw[(size_t) i]->store (i % 2 == 0 ? notANumber : -infinity);
            if (n == 20)
                disturbed->raw[(size_t) i]->store (steady->raw[(size_t) i]->load());
        }
        buffer.setSize (2, count, false, false, true);
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, in[(size_t) c].data() + start, count);
        disturbed.block (buffer);
        for (int c = 0; c < 2; ++c)
            out[(size_t) c].insert (out[(size_t) c].end(), buffer.getReadPointer (c),
                                    buffer.getReadPointer (c) + count);
    }
    EXPECT_EQ (out, expected);
}

TEST (EngineNonFinite, ABadSampleReachesNoFilterState)
{
    // The lanes and all-passes take silence in place of the bad sample, so once it has left the
    // rings and the clipper's short window, the output is exactly that of an input with a 0
    // there. (Level matching is off: its detectors rebuild themselves after a bad measurement,
    // which is a different, equally finite, history.)
    for (float bad : { notANumber, infinity, -infinity })
    {
        SCOPED_TRACE (bad);
        auto in = noise (2, 24000, 0.5f, 59);
        auto zeroed = in;
        in[0][5000] = in[1][7000] = bad;
        zeroed[0][5000] = zeroed[1][7000] = 0.0f;
        Signal outs[2];
        for (int k = 0; k < 2; ++k)
        {
            Rig rig;
            rig.set ("enableB", 1.0f)
                .set ("clip", 1.0f)
                .set ("match", 0.0f)
                .set ("amountA", 90.0f)
                .prepare (48000.0, 512);
            outs[k] = rig.run (k == 0 ? in : zeroed, 512);
            EXPECT_TRUE (rig->engine.strands[0].laneA.tuned);
        }
        for (int c = 0; c < 2; ++c)
        {
            const size_t from = c == 0 ? 5000 + 700 : 7000 + 700;
            EXPECT_EQ (std::vector<float> (outs[0][(size_t) c].begin() + (long) from, outs[0][(size_t) c].end()),
                       std::vector<float> (outs[1][(size_t) c].begin() + (long) from, outs[1][(size_t) c].end()));
        }
    }
}

TEST (EngineNonFinite, NeverANonFiniteSampleOutOfTheEngine)
{
    // Whatever arrives, what leaves while not bypassed is a number: NaN and infinities are
    // heard as silence on the dry path as on the lanes, and a stage that overflows on music
    // scaled to the largest float (0.1 s of it) is caught before the output.
    struct Burst
    {
        const char* name;
        float value; // the bad value, or the scale of the music for the float-limit case
        bool scaled;
        int length;
    };
    // clang-format off
    const Burst bursts[] = {
        { "NaN", notANumber, false, 40 },
        { "+inf", infinity, false, 40 },
        { "-inf", -infinity, false, 40 },
        { "music at the float limit", std::numeric_limits<float>::max(), true, 4800 },
    };
    // clang-format on
    for (const auto& burst : bursts)
        for (int monitor = 0; monitor < 5; ++monitor)
            for (bool clip : { false, true })
            {
                SCOPED_TRACE (std::string (burst.name) + ", " + std::string (params::monitorTexts[monitor])
                              + (clip ? ", clip" : ""));
                Rig rig;
                rig.set ("enableB", 1.0f)
                    .set ("clip", clip ? 1.0f : 0.0f)
                    .set ("amountA", 80.0f)
                    .set ("amountB", 50.0f)
                    .set ("monitor", (float) monitor)
                    .set ("output", 6.0f)
                    .prepare (48000.0, 512);
                auto in = sine (2, 48000, 0.5f, 55.0, 48000.0);
                for (int c = 0; c < 2; ++c)
                    for (int i = 12000; i < 12000 + burst.length; ++i)
                        in[(size_t) c][(size_t) i] =
                            burst.scaled ? in[(size_t) c][(size_t) i] * 2.0f * burst.value : burst.value;
                const auto out = rig.run (in, 512);
                for (int c = 0; c < 2; ++c)
                {
                    size_t bad = 0;
                    for (float v : out[(size_t) c])
                        bad += std::isfinite (v) ? 0 : 1;
                    EXPECT_EQ (bad, 0u) << "channel " << c;
                    EXPECT_GT (peak (out[(size_t) c], 36000), 0.01f) << "and not silenced for good";
                }
            }
}

TEST (EngineNonFinite, AnAllPassStateThatIsNotANumberHealsBeforeTheNextMix)
{
    // The alignment all-passes keep their state in the precision the quality runs them in
    // (float in Standard, double in High and Ultra) and leave the other at zero, through
    // every change of quality; a state of the running precision that is no longer a number
    // (a finite input so large that the recursion overflowed) is restarted before the next
    // chunk's mix runs it.
    auto otherPrecisionIsZero = [] (Rig& rig) {
        const Engine& e = rig->engine;
        for (const Strand& st : e.strands)
            for (int k = 0; k < 5; ++k)
            {
                if (e.quality == 0)
                    EXPECT_TRUE (st.alignHeld[k].within (0.0)) << "section " << k;
                else
                    EXPECT_TRUE (st.align[k].z1 == 0.0f && st.align[k].z2 == 0.0f) << "section " << k;
            }
    };
    auto everyStateFinite = [] (Rig& rig) {
        for (const Strand& st : rig->engine.strands)
            for (int k = 0; k < 5; ++k)
                EXPECT_TRUE (std::isfinite (st.align[k].z1) && std::isfinite (st.align[k].z2)
                             && std::isfinite (st.alignHeld[k].z1) && std::isfinite (st.alignHeld[k].z2))
                    << "section " << k;
    };
    const auto tone = sine (2, 24000, 0.5f, 55.0, 48000.0);
    for (int quality = 0; quality < 3; ++quality)
    {
        SCOPED_TRACE ("quality " + std::to_string (quality));
        Rig rig;
        rig.set ("enableB", 1.0f).set ("clip", 1.0f).set ("amountA", 80.0f).prepare (48000.0, 512);
        rig.run (tone, 512);
        // Into the quality from Standard while playing (it lands in the dip), and played on.
        rig.set ("quality", (float) quality);
        rig.run (tone, 512);
        ASSERT_EQ (rig->engine.quality, quality);
        otherPrecisionIsZero (rig);

        for (float bad : { notANumber, infinity })
        {
            Strand& left = rig->engine.strands[0];
            Strand& right = rig->engine.strands[1];
            if (quality == 0)
            {
                left.align[2].z1 = bad;
                right.align[4].z2 = -bad;
            }
            else
            {
                left.alignHeld[2].z1 = bad;
                right.alignHeld[4].z2 = -bad;
            }
            const auto out = rig.run (Signal { std::vector<float> (tone[0].begin(), tone[0].begin() + 256),
                                               std::vector<float> (tone[1].begin(), tone[1].begin() + 256) },
                                      256);
            everyStateFinite (rig);
            otherPrecisionIsZero (rig);
            for (const auto& channel : out)
                for (float v : channel)
                    ASSERT_TRUE (std::isfinite (v));
        }
    }
}
