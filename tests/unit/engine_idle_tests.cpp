// Bypass settled: the chain and the level matcher stand still while only the dry delay runs,
// whether the switch or the host's bypass put it there, and come back running.

#include "engine_fixture.h"

#include <cstring>

using namespace engineTest;

namespace
{
// The bytes of everything the chain keeps from sample to sample (the raw ring aside, which
// the dry delay goes on writing) and the matcher's figures and gains.
struct Still
{
    std::vector<unsigned char> chain;
    double figures[5];

    explicit Still (const Engine& e)
    {
        auto add = [this] (const void* p, size_t n) {
            const auto* b = static_cast<const unsigned char*> (p);
            chain.insert (chain.end(), b, b + n);
        };
        for (const auto& st : e.strands)
        {
            add (&st.laneA, sizeof st.laneA);
            add (&st.laneB, sizeof st.laneB);
            add (st.align, sizeof st.align);
            add (st.alignHeld, sizeof st.alignHeld);
            add (&st.clipper, sizeof st.clipper);
            add (st.gainedRing, sizeof st.gainedRing);
            add (st.clipInRing, sizeof st.clipInRing);
        }
        const auto& m = e.levelMatch;
        const double f[5] = { m.inputPower, m.beforePower, m.afterPower, m.boost, m.cut };
        std::copy (f, f + 5, figures);
    }
};
} // namespace

TEST (Idle, BypassSettledLeavesTheChainAndTheMatcherStillAndComesBackRunning)
{
    for (bool hostBypass : { false, true })
    {
        SCOPED_TRACE (hostBypass ? "processBlockBypassed" : "the \"bypass\" parameter");
        Rig rig;
        busy (rig);
        rig.prepare (48000.0, 256);
        const auto music = noise (2, 48000, 0.5f, 11);
        rig.run (music, 256);
        if (! hostBypass)
            rig.set ("bypass", 1.0f);
        // The 40 ms fade and the block it ends in run the whole chain.
        rig.run (noise (2, 2048, 0.5f, 12), 256, hostBypass);
        ASSERT_TRUE (rig->engine.bypassMix.settled());
        const Still before (rig->engine);
        const long long clock = rig->engine.levelMatch.clock;
        const auto in = noise (2, 4800, 0.5f, 13);
        const auto out = rig.run (in, 256, hostBypass);
        const Still after (rig->engine);
        EXPECT_TRUE (before.chain == after.chain);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ (before.figures[k], after.figures[k]) << k;
        // The matcher's clock and grid go on over the samples.
        EXPECT_EQ (rig->engine.levelMatch.clock, clock + 4800);
        EXPECT_EQ (rig->engine.levelMatch.phase, (int) ((clock + 4800) % LevelMatch::gridSize));
        // The output is the delayed input itself (the earlier noise before it reaches out).
        for (int c = 0; c < 2; ++c)
            for (int i = rig.latency(); i < 4800; ++i)
                ASSERT_EQ (out[(size_t) c][(size_t) i], in[(size_t) c][(size_t) (i - rig.latency())]) << c << " " << i;

        // Back: the chain runs again and the matcher measures.
        if (! hostBypass)
            rig.set ("bypass", 0.0f);
        rig.run (music, 256);
        const Still back (rig->engine);
        EXPECT_FALSE (back.chain == after.chain);
        EXPECT_NE (back.figures[1], after.figures[1]);
        EXPECT_FALSE (rig->engine.idle);
    }
}
