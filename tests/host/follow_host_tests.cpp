// Level match following every change, through the built module as a host drives it: how soon
// the output is as loud as the same setting held from the start, whether a change bursts or
// squashes the beats around it, and the cases that detune the matcher (output moves, automation
// that changes nothing audible, restored figures from other material, Input at its top, large
// host blocks). Each row prints its measured figures, passing or failing, for the record.

#include "Loudness.h"
#include "Playback.h"

#include <cstdio>
#include <string>

namespace
{
using namespace playback;

int64_t at (double seconds) { return (int64_t) std::llround (seconds * rate); }

enum class Music
{
    kickAndBass,
    eightOhEight,
    bassLine
};

Signal music (Music m, double seconds)
{
    switch (m)
    {
        case Music::kickAndBass: return kickAndBass (seconds);
        case Music::eightOhEight: return eightOhEight (seconds);
        case Music::bassLine: return bassLine (seconds);
    }
    return {};
}

// Every music here repeats within this many seconds, so a signal that starts this much earlier
// plays the same audio from then on.
constexpr double commonPeriod = 8.0;

Signal tail (const Signal& s, int64_t from)
{
    Signal t (s.size());
    for (size_t c = 0; c < s.size(); ++c)
        t[c].assign (s[c].begin() + from, s[c].end());
    return t;
}

std::string gtestName (const std::string& text)
{
    std::string name;
    for (size_t i = 0; i < text.size(); ++i)
        if (const char ch = text[i]; text.compare (i, 1, "+") == 0 || (ch == '-' && i + 1 < text.size() && std::isdigit ((unsigned char) text[i + 1])))
            name += ch == '+' ? "plus" : "minus";
        else if (std::isalnum ((unsigned char) ch))
            name += ch;
        else if (! name.empty() && name.back() != '_')
            name += '_';
    while (! name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

// One row's figures, printed for the record and kept as test properties.
void record (const std::string& row, const std::vector<std::pair<const char*, double>>& figures)
{
    std::string line = "[figures] " + row + ":";
    for (const auto& [what, value] : figures)
    {
        char text[96];
        std::snprintf (text, sizeof text, " %s %+.2f", what, value);
        line += text;
        ::testing::Test::RecordProperty (what, std::to_string (value));
    }
    std::printf ("%s\n", line.c_str());
    std::fflush (stdout);
}

// The worst difference in short-term loudness (400 ms windows, K-weighted) between two renders
// over the windows that start in [from, to) samples; windows where the reference is quieter than
// -70 LUFS (silence) do not count.
double worstDeviation (const std::vector<double>& test, const std::vector<double>& reference, int64_t from, int64_t to)
{
    const int64_t hop = at (0.01);
    double worst = 0.0;
    for (size_t k = (size_t) ((from + hop - 1) / hop); k < std::min (test.size(), reference.size()) && (int64_t) k * hop < to; ++k)
        if (reference[k] > -70.0)
            worst = std::max (worst, std::abs (test[k] - reference[k]));
    return worst;
}

// ---------------------------------------------------------------------------------------------
// How fast the match follows: after a change while matching, or from the first sample of a fresh
// instance, the short-term loudness is within 1 dB of the same setting held from the start from
// 250 ms on, and within 0.5 dB from 600 ms on.

struct Follow
{
    const char* name;
    Music music;
    Setting before, after;
    enum How
    {
        parameters, // the new values set while playing
        hostState,  // a host state saved while the new setting played is restored while playing
        fresh       // a fresh instance with the new setting from its first sample
    } how = parameters;
};

const Setting grit100 { { "modeA", "Grit" }, { "amountA", "100" } };

const Follow follows[] = {
    { "Input 0 to +12 dB, kick and bass", Music::kickAndBass, { { "input", "0" } }, { { "input", "12" } } },
    { "Input 0 to +18 dB, 808", Music::eightOhEight, { { "input", "0" } }, { { "input", "18" } } },
    { "Input 0 to +18 dB, bass line", Music::bassLine, { { "input", "0" } }, { { "input", "18" } } },
    { "A Drive 50 to 100 %, bass line", Music::bassLine, { { "amountA", "50" } }, { { "amountA", "100" } } },
    { "A Drive 50 to 100 %, kick and bass", Music::kickAndBass, { { "amountA", "50" } }, { { "amountA", "100" } } },
    { "Monitor Dry only to Full mix, kick and bass", Music::kickAndBass, { { "monitor", "Dry only" } },
      { { "monitor", "Full mix" } } },
    { "Input -24 to +24 dB, Octave, clip on, 808", Music::eightOhEight,
      { { "input", "-24" }, { "modeA", "Octave" }, { "clip", "On" } }, { { "input", "24" } } },
    { "Smooth at drive 0 to Grit at drive 100, clip on, bass line", Music::bassLine,
      { { "modeA", "Smooth" }, { "amountA", "0" } }, grit100 + Setting { { "clip", "On" } } },
    { "many values at once, Warm to Fold with lane B, kick and bass", Music::kickAndBass, { { "amountA", "20" } },
      { { "modeA", "Fold" }, { "amountA", "90" }, { "enableB", "On" }, { "amountB", "70" }, { "input", "6" }, { "output", "6" } } },
    { "preset \"Kick body\" with Input +18 dB by host state, kick and bass", Music::kickAndBass, {},
      preset ("Kick body") + Setting { { "input", "18" } }, Follow::hostState },
    { "host state of Grit at drive 100, Input +12 dB, 808", Music::eightOhEight, {},
      grit100 + Setting { { "input", "12" } }, Follow::hostState },
    { "fresh instance, defaults, kick and bass", Music::kickAndBass, {}, {}, Follow::fresh },
    { "fresh instance, preset \"Pressure\", kick and bass", Music::kickAndBass, {}, preset ("Pressure"), Follow::fresh },
    { "fresh instance, Input +12 dB, bass line", Music::bassLine, {}, { { "input", "12" } }, Follow::fresh },
    { "fresh instance, Input +24 dB, Grit at drive 100, 808", Music::eightOhEight, {},
      grit100 + Setting { { "input", "24" } }, Follow::fresh },
    { "fresh instance, Input -24 dB, Fold at drive 0, clip on, bass line", Music::bassLine, {},
      { { "input", "-24" }, { "modeA", "Fold" }, { "amountA", "0" }, { "clip", "On" } }, Follow::fresh },
};

void PrintTo (const Follow& row, std::ostream* os) { *os << row.name; }

class FollowSpeed : public ::testing::TestWithParam<Follow>
{
};

TEST_P (FollowSpeed, MatchedWithinABeat)
{
    const auto& row = GetParam();
    const auto change = row.how == Follow::fresh ? at (0.0) : at (4.0);
    const auto length = change + at (4.0);

    // The reference hears the same audio with the new setting from the start; a fresh
    // instance's reference has already played a whole period of it.
    const auto warm = row.how == Follow::fresh ? at (commonPeriod) : 0;
    const auto longer = music (row.music, (double) (warm + length) / rate);
    const auto input = tail (longer, warm);
    const auto reference = tail (render (longer, { row.after, nullptr, {}, 512, {} }), warm);

    Schedule schedule;
    if (row.how == Follow::fresh)
        schedule.start = row.after;
    else
    {
        schedule.start = row.before;
        Change c { change, {}, nullptr };
        if (row.how == Follow::hostState)
            c.state = stateAfter (music (row.music, commonPeriod), row.after);
        else
            c.setting = row.after;
        schedule.changes.push_back (c);
    }
    const auto output = render (input, schedule);
    ASSERT_EQ (output.size(), 2u);
    ASSERT_EQ (reference.size(), 2u);

    const auto test = loudness::shortTerm (output, rate), held = loudness::shortTerm (reference, rate);
    const double early = worstDeviation (test, held, change + at (0.25), change + at (0.6));
    const double late = worstDeviation (test, held, change + at (0.6), length);
    record (row.name, { { "dB_from_250ms", early }, { "dB_from_600ms", late } });
    EXPECT_LE (early, 1.0) << "short-term loudness against the setting held from the start, 250 to 600 ms after the change";
    EXPECT_LE (late, 0.5) << "short-term loudness against the setting held from the start, from 600 ms after the change";
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, FollowSpeed, ::testing::ValuesIn (follows),
                          [] (const auto& info) { return gtestName (info.param.name); });
} // namespace

// The meter the tables rest on reads the standard's reference tone: a full-scale 997 Hz sine on
// one channel at -3.01 LUFS, and the same on two channels 3 dB louder.
TEST (HostLevelMatch, LoudnessMeterReadsTheReferenceTone)
{
    auto one = testSignals::sine (1, (int) rate * 2, 1.0f, 997.0, rate);
    EXPECT_NEAR (loudness::over (one, rate, (size_t) rate / 2, (size_t) rate * 2), -3.01, 0.01);
    auto two = testSignals::sine (2, (int) rate * 2, 1.0f, 997.0, rate);
    const auto st = loudness::shortTerm (two, rate);
    EXPECT_NEAR (st[100], -0.0, 0.02);
}
