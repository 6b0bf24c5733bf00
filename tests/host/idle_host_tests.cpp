// Bypass as a host drives it while music plays, through the built module: once the fade has
// settled only the dry delay runs, and coming back restarts the chain behind a fade that must
// not click, nor leave the level matcher louder or quieter than an instance never bypassed.
// Each row prints its figures for the record.

#include "Loudness.h"
#include "Playback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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
