// Idle chunks that cost nothing: digital silence passed over once the chain's tails have
// decayed, the clip stage's delay alone while it is off, and a lane whose wet gain has settled
// at 0 left standing. Each skip is held against the engine that runs everything (its plain
// test switches), or, where a lane restarts from its initial state, against the music's own
// steps.

#include "engine_fixture.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

using namespace engineTest;

namespace
{
constexpr double rate = 48000.0;

int at (double seconds) { return (int) std::lround (seconds * rate); }

// Kicks (a falling sine with a click) every 0.4 s over a bass saw and a little noise, the two
// channels not quite alike; the second half quieter.
Signal music (int length, std::uint32_t seed)
{
    Signal s = noise (2, length, 0.01f, seed);
    for (int c = 0; c < 2; ++c)
    {
        double phase = 0.0, saw = 0.0;
        for (int i = 0; i < length; ++i)
        {
            const double t = std::fmod (i / rate, 0.4);
            phase += 6.283185307179586 * (45.0 + 140.0 * std::exp (-t / 0.025)) / rate;
            saw = std::fmod (saw + 55.0 * (1.0 + 0.003 * c) / rate, 1.0);
            const double kick = std::sin (phase) * std::exp (-t / 0.08) + 0.4 * std::exp (-t / 0.002);
            const double level = i > length / 2 ? 0.3 : 0.9;
            s[(size_t) c][(size_t) i] += (float) (level * (0.75 * kick + 0.25 * (2.0 * saw - 1.0)));
        }
    }
    return s;
}

// first, then `gap` samples of +0, then second.
Signal joined (const Signal& first, int gap, const Signal& second)
{
    Signal s (2);
    for (int c = 0; c < 2; ++c)
    {
        s[(size_t) c] = first[(size_t) c];
        s[(size_t) c].resize (first[0].size() + (size_t) gap, 0.0f);
        s[(size_t) c].insert (s[(size_t) c].end(), second[(size_t) c].begin(), second[(size_t) c].end());
    }
    return s;
}

// RMS of (a − b) over RMS of b, over [from, to) (to 0: to the end).
double relative (const Signal& a, const Signal& b, int from = 0, int to = 0)
{
    double e = 0.0, r = 0.0;
    for (size_t c = 0; c < a.size(); ++c)
    {
        const int end = to > 0 ? std::min (to, (int) a[c].size()) : (int) a[c].size();
        for (int i = from; i < end; ++i)
        {
            const double d = (double) a[c][(size_t) i] - (double) b[c][(size_t) i];
            e += d * d;
            r += (double) b[c][(size_t) i] * b[c][(size_t) i];
        }
    }
    return std::sqrt (e / r);
}

double apart (double a, double b) { return a == b ? 0.0 : std::fabs (a - b) / std::max (std::fabs (a), std::fabs (b)); }

// A render in blocks, with parameter moves before given blocks and a look at the engine after
// each block.
struct Take
{
    Signal out;
    bool sleptInGap = false;
    int sleptAt = -1; // the first block end at which the engine was asleep
    double figures[5] = {};
};

using Steer = std::function<void (Rig&, int block)>;

Take take (const Signal& in, int block, const std::function<void (Rig&)>& setup, const Steer& steer, bool skip,
           int gapFrom, int gapTo)
{
    Rig rig;
    setup (rig);
    rig.prepare (rate, 512);
    rig->engine.skipSilence = skip;
    Take t;
    t.out = rig.run (
        in, std::vector<int> { block }, false,
        [&] (int start, int) {
            if (steer)
                steer (rig, start / block);
        },
        [&] (int start, int count) {
            if (start >= gapFrom && start + count <= gapTo)
                t.sleptInGap = t.sleptInGap || rig->engine.asleep;
            if (t.sleptAt < 0 && rig->engine.asleep)
                t.sleptAt = start + count;
        });
    const auto& m = rig->engine.levelMatch;
    const double f[5] = { m.inputPower, m.beforePower, m.afterPower, m.boost, m.cut };
    std::copy (f, f + 5, t.figures);
    return t;
}

struct SilenceCase
{
    const char* name;
    std::function<void (Rig&)> setup;
    int block;
    Steer steer; // moves during the silence
};
} // namespace

TEST (Silence, MusicSilenceMusicSoundsAsTheEngineThatRunsThroughTheSilence)
{
    const int gapFrom = at (1.2), gapTo = gapFrom + at (3.0);
    const Signal in = joined (music (gapFrom, 5), gapTo - gapFrom, music (at (1.0), 6));
    auto matched = [] (Rig& r) { busy (r); };
    auto unmatched = [] (Rig& r) {
        busy (r);
        r.set ("match", 0.0f);
    };
    auto monitor = [] (int m) {
        return [m] (Rig& r) {
            busy (r);
            r.set ("monitor", (float) m);
        };
    };
    // Values moved in the middle of the silence, heard when the music comes back.
    const int moveAt = (gapFrom + at (1.5)) / 512;
    // clang-format off
    const SilenceCase cases[] = {
        { "busy, matched",              matched,                                                  512, {} },
        { "busy, unmatched",            unmatched,                                                512, {} },
        { "busy, clip off",             [] (Rig& r) { busy (r); r.set ("clip", 0.0f); },          512, {} },
        { "defaults",                   [] (Rig&) {},                                             512, {} },
        { "solo A",                     monitor (1),                                              512, {} },
        { "solo B",                     monitor (2),                                              512, {} },
        { "wet only",                   monitor (3),                                              512, {} },
        { "dry only",                   monitor (4),                                              512, {} },
        { "busy, matched, block 37",    matched,                                                  37,  {} },
        { "busy, matched, block 1",     matched,                                                  1,   {} },
        { "busy, matched, High",        [] (Rig& r) { busy (r); r.set ("quality", 1.0f); },       512, {} },
        { "busy, Ultra, block 37",      [] (Rig& r) { busy (r); r.set ("quality", 2.0f); },       37,  {} },
        // Unmatched at the lowest cuts, where the lanes' double-precision filters ring longest
        // and are the last state to decay.
        { "unmatched, High, 20 Hz cuts",
          [] (Rig& r) { busy (r); r.set ("match", 0.0f).set ("quality", 1.0f).set ("lowA", 20.0f).set ("lowB", 20.0f); },
          512, {} },
        { "moves in the silence",       matched,                                                  512,
          [moveAt] (Rig& r, int b) { if (b == moveAt) r.set ("output", -4.0f).set ("lowA", 160.0f).set ("modeB", 1.0f).set ("clip", 0.0f); } },
    };
    // clang-format on
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        Steer steer = k.steer;
        if (steer && k.block != 512)
            steer = {};
        const Take skipped = take (in, k.block, k.setup, steer, true, gapFrom, gapTo);
        const Take reference = take (in, k.block, k.setup, steer, false, gapFrom, gapTo);
        EXPECT_TRUE (skipped.sleptInGap);
        EXPECT_FALSE (reference.sleptInGap);
        const double whole = relative (skipped.out, reference.out);
        const double back = relative (skipped.out, reference.out, gapTo, gapTo + at (0.01));
        // Asleep, the output is exact zeros.
        bool zeros = true;
        for (const auto& ch : skipped.out)
            for (int i = gapFrom + at (1.0); i < gapTo; ++i)
                zeros = zeros && std::memcmp (&ch[(size_t) i], "\0\0\0\0", 4) == 0;
        double figures = 0.0;
        for (int f = 0; f < 5; ++f)
            figures = std::max (figures, apart (skipped.figures[f], reference.figures[f]));
        std::printf ("  %-26s asleep %4.0f ms into the silence; whole %.2e, first 10 ms back %.2e, figures and gains"
                     " apart %.2e\n",
                     k.name, (skipped.sleptAt - gapFrom) / rate * 1000.0, whole, back, figures);
        EXPECT_LE (whole, 1e-6);
        EXPECT_LE (back, 1e-5);
        EXPECT_LE (figures, 1e-6);
        EXPECT_TRUE (zeros);
    }
}

namespace
{
Signal render (const Signal& in, int block, double sampleRate, const std::function<void (Rig&)>& setup,
               const Steer& steer, const std::function<void (Rig&)>& engine, const std::function<void (Rig&)>& after)
{
    Rig rig;
    setup (rig);
    rig.prepare (sampleRate, 512);
    if (engine)
        engine (rig);
    return rig.run (
        in, std::vector<int> { block }, false, [&] (int start, int) { steer (rig, start); },
        [&] (int, int) {
            if (after)
                after (rig);
        });
}

float largestStep (const Signal& s, int from, int to)
{
    float step = 0.0f;
    for (const auto& ch : s)
        for (int i = std::max (from, 1); i < std::min (to, (int) ch.size()); ++i)
            step = std::max (step, std::fabs (ch[(size_t) i] - ch[(size_t) i - 1]));
    return step;
}
} // namespace

TEST (Silence, ClipOffPassesOverTheClipperAndComesBackAsIfFedAllAlong)
{
    struct Row
    {
        const char* name;
        double rate;
        int block;
        int quality = 0;
    };
    // clang-format off
    const Row rows[] = {
        { "48 kHz, block 512", 48000.0, 512 },
        { "48 kHz, block 37",  48000.0, 37 },
        { "48 kHz, block 1",   48000.0, 1 },
        { "22.05 kHz (the base-rate clipper), block 256", 22050.0, 256 },
        { "48 kHz, High (the ladder), block 512", 48000.0, 512, 1 },
        { "44.1 kHz, Ultra (the ladder), block 37", 44100.0, 37, 2 },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const Signal in = music ((int) (2.6 * row.rate), 9);
        auto s = [&] (double t) { return (int) (t * row.rate); };
        // Off, back on after a second, off again inside the fade in, on again for good.
        const Steer steer = [&] (Rig& r, int start) {
            for (double t : { 0.5, 1.5, 1.51, 2.2 })
                if (start <= s (t) && s (t) < start + row.block)
                    r.set ("clip", t == 0.5 || t == 1.51 ? 0.0f : 1.0f);
        };
        int rested = 0;
        auto setup = [&] (Rig& r) {
            busy (r);
            r.set ("quality", (float) row.quality);
        };
        const Signal passed = render (in, row.block, row.rate, setup, steer, {},
                                      [&] (Rig& r) { rested = std::max (rested, r->engine.strands[1].clipRested); });
        const Signal fed =
            render (in, row.block, row.rate, setup, steer, [] (Rig& r) { r->engine.restClip = false; }, {});
        EXPECT_GT (rested, (int) (0.5 * row.rate));
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (passed[(size_t) c].data(), fed[(size_t) c].data(), sizeof (float) * in[0].size()),
                       0)
                << "channel " << c;
    }
}

TEST (Silence, ALaneAtZeroWetStandsStillAndComesBackWithoutAClick)
{
    struct Row
    {
        const char* name;
        const char* id;
        float silent, heard;
        bool laneA;
        int quality = 0;
    };
    // clang-format off
    const Row rows[] = {
        { "lane A at drive 0",  "amountA", 0.0f,   70.0f, true },
        { "lane A at -60 dB",   "wetA",    -60.0f, 0.0f,  true },
        { "lane B switched off", "enableB", 0.0f,  1.0f,  false },
        { "lane B at drive 0",  "amountB", 0.0f,   40.0f, false },
        { "lane B at -60 dB",   "wetB",    -60.0f, -3.0f, false },
        { "lane A at drive 0, High", "amountA", 0.0f, 70.0f, true, 1 },
        { "lane B switched off, Ultra", "enableB", 0.0f, 1.0f, false, 2 },
    };
    // clang-format on
    const Signal in = music (at (3.0), 12);
    const int off = at (0.5), on = at (1.5) + 100, n20 = at (0.02);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto setup = [&] (Rig& r) {
            busy (r);
            r.set ("quality", (float) row.quality);
            r.set (row.id, row.heard);
        };
        auto lane = [&] (Rig& r, int c) -> const ov::Lane& {
            return row.laneA ? r->engine.strands[c].laneA : r->engine.strands[c].laneB;
        };
        // While the lane stands at 0 its state does not change from block to block.
        std::vector<unsigned char> before, now;
        bool still = true;
        int looked = 0;
        const Signal out = render (
            in, 256, rate, setup,
            [&] (Rig& r, int start) {
                if (start <= off && off < start + 256)
                    r.set (row.id, row.silent);
                if (start <= on && on < start + 256)
                    r.set (row.id, row.heard);
            },
            {},
            [&] (Rig& r) {
                const auto* p = reinterpret_cast<const unsigned char*> (&lane (r, 0));
                now.assign (p, p + sizeof (ov::Lane));
                const auto* q = reinterpret_cast<const unsigned char*> (&lane (r, 1));
                now.insert (now.end(), q, q + sizeof (ov::Lane));
                if (r->engine.levelMatch.clock > off + 2 * n20 && r->engine.levelMatch.clock < on)
                {
                    still = still && (before.empty() || before == now);
                    ++looked;
                    EXPECT_FALSE (row.laneA ? r->engine.laneARuns() : r->engine.laneBRuns());
                }
                before = now;
            });
        EXPECT_TRUE (still);
        EXPECT_GT (looked, 100);

        // Back: across the lane's fade in (and the latency before it, and the 50 ms after it while
        // its DC blocker settles), no step larger than the music's own largest step in that
        // second, as heard with the lane held in and held out, plus what a linear fade between
        // the two adds per sample.
        const Signal held = render (in, 256, rate, setup, [] (Rig&, int) {}, {}, {});
        const Signal out2 = render (
            in, 256, rate,
            [&] (Rig& r) {
                setup (r);
                r.set (row.id, row.silent);
            },
            [] (Rig&, int) {}, {}, {});
        const int back = on / 256 * 256;
        const int lag = Rig().set ("quality", (float) row.quality).prepare (rate, 512).latency();
        const int to = back + lag + n20 + at (0.05);
        float apartMost = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = back; i < to; ++i)
                apartMost =
                    std::max (apartMost, std::fabs (held[(size_t) c][(size_t) i] - out2[(size_t) c][(size_t) i]));
        const float own =
            std::max (largestStep (held, back, back + at (1.0)), largestStep (out2, back, back + at (1.0)));
        const float step = largestStep (out, back - 16, to);
        std::printf ("  %-22s largest step back in %.4f (own %.4f + fade %.5f)\n", row.name, step, own,
                     apartMost / (float) n20);
        EXPECT_LE (step, own + apartMost / (float) n20);
    }
}

// Whatever quality played before, and whichever it switched to, the chain falls asleep in a
// long silence after music (the shapers of a quality no longer heard hold nothing that keeps it
// awake), the lanes' double-precision state of High and Ultra hushed with the rest.
TEST (Silence, FallsAsleepAfterMusicWhateverQualityPlayedBefore)
{
    struct Case
    {
        const char* name;
        int from, to;
        double sampleRate;
    };
    // clang-format off
    const Case cases[] = {
        { "Standard throughout", 0, 0, rate },
        { "Standard, then High", 0, 1, rate },
        { "Standard, then Ultra", 0, 2, rate },
        { "High, then Standard", 1, 0, rate },
        { "Ultra, then High", 2, 1, rate },
        { "Standard at 22.05 kHz", 0, 0, 22050 },
        { "Standard, then High at 44.1 kHz", 0, 1, 44100 },
    };
    // clang-format on
    for (const Case& k : cases)
    {
        SCOPED_TRACE (k.name);
        Rig rig;
        busy (rig);
        rig.set ("quality", (float) k.from);
        rig.prepare (k.sampleRate, 512);
        const Signal tune = music ((int) k.sampleRate, 5);
        rig.run (tune, 512);
        rig.set ("quality", (float) k.to);
        rig.run (tune, 512);
        rig.run (Signal (2, std::vector<float> ((size_t) (2.5 * k.sampleRate), 0.0f)), 512);
        EXPECT_TRUE (rig->engine.asleep);
        EXPECT_EQ (rig->engine.quality, k.to);
        // The lanes run in the quality's precision, and asleep their double state is zero too;
        // so is the dry path's all-passes' in either precision.
        for (const auto& st : rig->engine.strands)
        {
            for (const ov::Lane* lane : { &st.laneA, &st.laneB })
            {
                EXPECT_EQ (lane->fine, k.to != 0);
                EXPECT_TRUE (lane->fineWithin (0.0));
            }
            for (int j = 0; j < 5; ++j)
            {
                EXPECT_TRUE (st.alignHeld[j].within (0.0)) << j;
                EXPECT_EQ (st.align[j].z1, 0.0f) << j;
                EXPECT_EQ (st.align[j].z2, 0.0f) << j;
            }
        }
    }
}
