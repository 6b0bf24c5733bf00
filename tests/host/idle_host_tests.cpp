// Bypass as a host drives it while music plays, through the built module: once the fade has
// settled only the dry delay runs, and coming back restarts the chain behind a fade that must
// not click, nor leave the level matcher louder or quieter than an instance never bypassed.
// Each row prints its figures for the record.

#include "Loudness.h"
#include "Playback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
using namespace playback;

int64_t at (double seconds) { return (int64_t) std::llround (seconds * rate); }

// The largest sample-to-sample step of either channel over [from, to).
float largestStep (const Signal& s, int64_t from, int64_t to)
{
    float step = 0.0f;
    for (const auto& channel : s)
        for (int64_t i = std::max<int64_t> (from, 1); i < to; ++i)
            step = std::max (step, std::fabs (channel[(size_t) i] - channel[(size_t) i - 1]));
    return step;
}

double rms (const Signal& s, int64_t from, int64_t to)
{
    double sum = 0.0;
    for (const auto& channel : s)
        for (int64_t i = from; i < to; ++i)
            sum += (double) channel[(size_t) i] * channel[(size_t) i];
    return std::sqrt (sum / (double) (2 * (to - from)));
}

// A held low note: its own steps are the smallest music has, so any step the fade adds shows.
Signal lowSine (double seconds) { return testSignals::sine (2, (int) at (seconds), 0.5f, 45.0, rate); }

struct Row
{
    const char* name;
    Signal (*music) (double seconds);
    Setting setting;
    int block;
};
} // namespace

TEST (HostIdle, BypassInAndOutWhileMusicPlaysNeitherClicksNorMovesTheMatchedLevel)
{
    const Setting busy { { "enableB", "On" }, { "clip", "On" }, { "amountA", "85" }, { "match", "On" } };
    // clang-format off
    const Row rows[] = {
        { "kick and bass, busy, block 512", kickAndBass, busy, 512 },
        { "808, busy, block 64", eightOhEight, busy, 64 },
        { "bass line, busy, block 1000", bassLine, busy, 1000 },
        { "bass line, defaults, block 256", bassLine, {}, 256 },
        { "45 Hz sine, busy, block 512", lowSine, busy, 512 },
        { "45 Hz sine, busy, block 16", lowSine, busy, 16 },
        { "kick and bass, Dry only, block 128", kickAndBass, busy + Setting { { "monitor", "Dry only" } }, 128 },
    };
    // clang-format on
    const int lag = latency();
    ASSERT_GT (lag, 0);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const Signal in = row.music (6.0);
        const int64_t off = at (2.0), on = at (3.0);
        Schedule held { row.setting, nullptr, {}, row.block, {} };
        Schedule toggled = held;
        toggled.changes = { { off, { { "bypass", "On" } }, nullptr }, { on, { { "bypass", "Off" } }, nullptr } };
        const Signal plain = render (in, held), out = render (in, toggled);
        ASSERT_FALSE (out.empty());

        // The host hands each change over with the block that holds its sample.
        const int64_t back = on / row.block * row.block;
        // Settled: the delayed input itself.
        const int64_t settled = off / row.block * row.block + at (0.04) + row.block;
        for (int c = 0; c < 2; ++c)
            for (int64_t i = settled; i < back; ++i)
                ASSERT_EQ (out[(size_t) c][(size_t) i], in[(size_t) c][(size_t) (i - lag)]) << c << " " << i;

        // Across each fade (and the latency the chain fills before the one back in), no step
        // larger than the music's own largest step in that second, as heard without bypass and
        // as the bypass plays it. A linear crossfade between two signals adds at most
        // |a - b| / N per sample to the larger of their own steps: that much is the fade, not
        // a click.
        const int n40 = (int) at (0.04);
        auto fadeTerm = [&] (int64_t from) {
            float apart = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int64_t i = from; i < from + lag + n40; ++i)
                    apart = std::max (apart,
                                      std::fabs (plain[(size_t) c][(size_t) i] - in[(size_t) c][(size_t) (i - lag)]));
            return apart / (float) n40;
        };
        auto own = [&] (int64_t from) {
            return std::max (largestStep (plain, from, from + at (1.0)),
                             largestStep (in, from - lag, from - lag + at (1.0)));
        };
        const int64_t into = off / row.block * row.block;
        const float stepBack = largestStep (out, back - 16, back + lag + n40 + 16);
        const float stepInto = largestStep (out, into - 16, into + lag + n40 + 16);
        const float ownBack = own (back), ownInto = own (into);
        EXPECT_LE (stepBack, ownBack + fadeTerm (back));
        EXPECT_LE (stepInto, ownInto + fadeTerm (into));

        // The second after the fade back in, against the same second never bypassed: while
        // bypassed the matcher measured nothing, so its figures are a second older than those
        // of an instance that went on playing; two seconds on they have caught up.
        const int64_t from = back + lag + n40, to = from + at (1.0);
        const double dB = 20.0 * std::log10 (rms (out, from, to) / rms (plain, from, to));
        const int64_t end = (int64_t) in[0].size();
        const double dBLate = 20.0 * std::log10 (rms (out, end - at (1.0), end) / rms (plain, end - at (1.0), end));
        std::printf ("  %-36s largest step: back in %.4f (own %.4f + fade %.5f), into bypass %.4f (own %.4f);"
                     " level after %+.3f dB, 2 s on %+.3f dB\n",
                     row.name, stepBack, ownBack, fadeTerm (back), stepInto, ownInto, dB, dBLate);
        EXPECT_LT (std::fabs (dB), 0.3);
        EXPECT_LT (std::fabs (dBLate), 0.1);
    }
}

// Digital silence through the built module: once the tails have decayed the instance passes over
// silent blocks, and the music after the silence sounds as through an instance that ran all the
// way. Negative zeros are no digital silence to it (only +0 is), so the same pause written as -0
// runs the whole chain on what is numerically the same silence: the reference.
TEST (HostIdle, MusicAfterThreeSecondsOfSilenceSoundsAsAfterTheSameSilenceRunThrough)
{
    const Setting busy { { "enableB", "On" }, { "clip", "On" }, { "amountA", "85" }, { "match", "On" } };
    // clang-format off
    const Row rows[] = {
        { "kick and bass, busy, block 512", kickAndBass, busy, 512 },
        { "kick and bass, busy, block 16", kickAndBass, busy, 16 },
        { "bass line, defaults, block 256", bassLine, {}, 256 },
        { "808, busy, Wet only, block 128", eightOhEight, busy + Setting { { "monitor", "Wet only" } }, 128 },
    };
    // clang-format on
    const int lag = latency();
    ASSERT_GT (lag, 0);
    const int64_t pause = at (1.0), back = pause + at (3.0);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const Signal in = withPause (row.music (2.0), pause, 3.0);
        Signal ranThrough = in;
        for (auto& channel : ranThrough)
            for (int64_t i = pause; i < back; ++i)
                channel[(size_t) i] = -0.0f;
        auto state = std::make_shared<juce::MemoryBlock>(), stateThrough = std::make_shared<juce::MemoryBlock>();
        const auto end = (int64_t) in[0].size();
        Schedule schedule { row.setting, nullptr, {}, row.block, {} };
        schedule.afterBlock = [&] (juce::AudioPluginInstance& plugin, int64_t at) {
            if (at == end)
                plugin.getStateInformation (*state);
        };
        const Signal out = render (in, schedule);
        schedule.afterBlock = [&] (juce::AudioPluginInstance& plugin, int64_t at) {
            if (at == end)
                plugin.getStateInformation (*stateThrough);
        };
        const Signal reference = render (ranThrough, schedule);
        ASSERT_FALSE (out.empty());
        ASSERT_FALSE (reference.empty());

        // A second into the silence the output is +0 itself (until the returning music's
        // oversampling filters ring ahead of it, less than a latency late).
        for (int c = 0; c < 2; ++c)
            for (int64_t i = pause + at (1.0); i < back; ++i)
                ASSERT_EQ (std::memcmp (&out[(size_t) c][(size_t) i], "\0\0\0\0", 4), 0) << c << " " << i;

        auto relative = [&] (int64_t from, int64_t to) {
            double e = 0.0, r = 0.0;
            for (int c = 0; c < 2; ++c)
                for (int64_t i = from; i < to; ++i)
                {
                    const double d = (double) out[(size_t) c][(size_t) i] - reference[(size_t) c][(size_t) i];
                    e += d * d;
                    r += (double) reference[(size_t) c][(size_t) i] * reference[(size_t) c][(size_t) i];
                }
            return std::sqrt (e / r);
        };
        const double whole = relative (0, end), first = relative (back + lag, back + lag + at (0.01));
        double figuresApart = 0.0;
        const auto f = figures (*state), g = figures (*stateThrough);
        for (size_t k = 0; k < 3; ++k)
            figuresApart = std::max (figuresApart, std::fabs (f[k] - g[k]) / std::max (std::fabs (g[k]), 1e-30));
        std::printf ("  %-34s whole %.2e, first 10 ms back %.2e, saved figures apart %.2e\n", row.name, whole, first,
                     figuresApart);
        EXPECT_LE (whole, 1e-6);
        EXPECT_LE (first, 1e-5);
        EXPECT_LE (figuresApart, 1e-6);
    }
}
