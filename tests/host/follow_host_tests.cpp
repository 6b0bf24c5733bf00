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

// ---------------------------------------------------------------------------------------------
// No burst and no squash: after a change made while audio runs, every 10 ms peak stays within
// 3 dB over the louder of the two settings' steady peaks, and none of the first four beats of
// music after it (two seconds of music, however long a pause lies between) falls more than
// 3 dB under the new setting's steady peak. Steady peaks are per beat, from each setting's own
// render held from the start on the same audio. The music is the kick-and-bass loop: 4 s, then
// the pause, then 4 s more.

struct Switch
{
    const char* name;
    enum Kind
    {
        knob,       // one parameter set
        automation, // one parameter automated from its value in `before` to its value in `after`
        hostState,  // a host state saved while the new setting played is restored
        abSwitch,   // many parameters set at once, as an A/B comparison does
        monitor,    // the monitor mode set
        bypass      // the bypass switch set
    } kind;
    Setting before, after;
    double pause; // seconds of silence after the first 4 s of music
    enum Where
    {
        midMusic,    // in the middle of a beat, 3.25 s in
        pauseStart,  // 20 ms into the pause
        pauseMiddle, // halfway through the pause
        beforeKick   // `lead` seconds before the kick at 4 s (with a pause: the one that ends it)
    } where;
    int block;
    double lead = 0.05;
    double rampSeconds = 0.0; // automation only
};

void PrintTo (const Switch& row, std::ostream* os) { *os << row.name; }

const Setting hot { { "modeA", "Grit" }, { "amountA", "100" }, { "clip", "On" }, { "ceiling", "-6" } };
const Setting hotUndone { { "modeA", "Warm" }, { "amountA", "50" }, { "clip", "Off" }, { "ceiling", "-0.3" } };
const Setting drySound { { "wetA", "-60" } };
const Setting loudClip { { "clip", "On" }, { "ceiling", "-12" }, { "output", "12" } };

const Switch switches[] = {
    { "A Drive 50 to 100 %, mid-music", Switch::knob, { { "amountA", "50" } }, { { "amountA", "100" } }, 0.0, Switch::midMusic, 512 },
    { "A Drive 20 to 100 %, 20 ms before a kick", Switch::knob, { { "amountA", "20" } }, { { "amountA", "100" } }, 0.0,
      Switch::beforeKick, 32, 0.02 },
    { "A High Cut 16000 to 12000 Hz, 0.5 s before the kick that ends a 2 s pause", Switch::knob, {}, { { "highA", "12000" } },
      2.0, Switch::beforeKick, 512, 0.5 },
    { "A High Cut 16000 to 12000 Hz, 0.1 s before the kick that ends a 6 s pause", Switch::knob, {}, { { "highA", "12000" } },
      6.0, Switch::beforeKick, 32, 0.1 },
    { "A Drive 50 to 70 %, 0.2 s before the kick that ends a 2 s pause", Switch::knob, {}, { { "amountA", "70" } }, 2.0,
      Switch::beforeKick, 512, 0.2 },
    { "Input 0 to +12 dB at the start of a 2 s pause", Switch::knob, {}, { { "input", "12" } }, 2.0, Switch::pauseStart, 512 },
    { "Input 0 to +12 dB at the start of a 6 s pause", Switch::knob, {}, { { "input", "12" } }, 6.0, Switch::pauseStart, 32 },
    { "Input 0 to +12 dB in the middle of a 0.5 s pause, match off", Switch::knob, { { "match", "Off" } }, { { "input", "12" } },
      0.5, Switch::pauseMiddle, 32 },
    { "Clip on to off at Output +6 dB", Switch::knob, { { "clip", "On" }, { "output", "6" } }, { { "clip", "Off" } }, 0.0,
      Switch::midMusic, 512 },
    { "Clip on to off at Output +12 dB", Switch::knob, { { "clip", "On" }, { "output", "12" } }, { { "clip", "Off" } }, 0.0,
      Switch::midMusic, 32 },
    { "A Drive 30 to 100 % in Solo A at the end of a 0.5 s pause", Switch::knob, { { "monitor", "Solo A" }, { "amountA", "30" } },
      { { "amountA", "100" } }, 0.5, Switch::beforeKick, 512 },
    { "A Wet -20 to +6 dB in Wet only, match off, in the middle of a 2 s pause", Switch::knob,
      { { "monitor", "Wet only" }, { "match", "Off" }, { "wetA", "-20" } }, { { "wetA", "6" } }, 2.0, Switch::pauseMiddle, 32 },

    { "A Drive automated 10 to 100 % over 1 s, mid-music", Switch::automation, { { "amountA", "10" } }, { { "amountA", "100" } },
      0.0, Switch::midMusic, 512, 0.0, 1.0 },
    { "Input automated -12 to +12 dB over the last 0.5 s of a 2 s pause", Switch::automation, { { "input", "-12" } },
      { { "input", "12" } }, 2.0, Switch::beforeKick, 32, 0.5, 0.5 },
    { "Output automated 0 to +12 dB over 1 s in Dry only, match off", Switch::automation,
      { { "monitor", "Dry only" }, { "match", "Off" }, { "output", "0" } }, { { "output", "12" } }, 0.0, Switch::midMusic, 512,
      0.0, 1.0 },
    { "B Drive automated 0 to 100 % in Solo B over 1 s from the start of a 6 s pause", Switch::automation,
      { { "monitor", "Solo B" }, { "amountB", "0" } }, { { "amountB", "100" } }, 6.0, Switch::pauseStart, 512, 0.0, 1.0 },

    { "host state: Grit at drive 100, clip on, ceiling -6 to the defaults", Switch::hostState, hot, {}, 0.0, Switch::midMusic, 512 },
    { "host state: a dry-only sound to clip on, ceiling -12, Output +12", Switch::hostState, drySound, drySound + loudClip, 0.0,
      Switch::midMusic, 32 },
    { "host state: Dry only to Full mix with clip on, ceiling -12, Output +12", Switch::hostState, { { "monitor", "Dry only" } },
      loudClip, 0.0, Switch::midMusic, 512 },
    { "host state: Grit at drive 100, clip on, ceiling -6 to Dry only", Switch::hostState, hot, { { "monitor", "Dry only" } }, 0.0,
      Switch::midMusic, 32 },
    { "host state of preset \"Pressure\" at the start of a 2 s pause", Switch::hostState, {}, preset ("Pressure"), 2.0,
      Switch::pauseStart, 512 },
    { "host state: Solo B to Solo A, quiet lanes", Switch::hostState,
      { { "monitor", "Solo B" }, { "enableB", "On" }, { "wetB", "-30" }, { "amountB", "80" } },
      { { "monitor", "Solo A" }, { "wetA", "-36" }, { "amountA", "20" } }, 0.0, Switch::midMusic, 512 },
    { "host state: Solo A at Input +19 dB to Dry only at Input -10 dB, at the start of a 0.5 s pause", Switch::hostState,
      { { "monitor", "Solo A" }, { "input", "19" } }, { { "monitor", "Dry only" }, { "input", "-10" } }, 0.5, Switch::pauseStart, 32 },
    { "host state at the end of a 6 s pause, match off: hot Grit to Fold with lane B", Switch::hostState,
      hot + Setting { { "match", "Off" } }, { { "match", "Off" }, { "modeA", "Fold" }, { "amountA", "80" }, { "enableB", "On" } }, 6.0,
      Switch::beforeKick, 32 },

    { "A/B: Grit at drive 100, clip on, ceiling -6 to the defaults", Switch::abSwitch, hot, hotUndone, 0.0, Switch::midMusic, 512 },
    { "A/B: a dry-only sound to clip on, ceiling -12, Output +12", Switch::abSwitch, drySound, loudClip, 0.0, Switch::midMusic, 32 },
    { "A/B: Dry only to Full mix with clip on, ceiling -12, Output +12", Switch::abSwitch, { { "monitor", "Dry only" } },
      loudClip + Setting { { "monitor", "Full mix" } }, 0.0, Switch::midMusic, 512 },
    { "A/B in Solo B, match off, in the middle of a 6 s pause", Switch::abSwitch,
      { { "monitor", "Solo B" }, { "match", "Off" }, { "amountB", "20" } },
      { { "amountB", "90" }, { "modeB", "Fold" }, { "wetB", "3" }, { "input", "6" } }, 6.0, Switch::pauseMiddle, 512 },
    { "A/B 20 ms before a kick: Output -18 dB to Fold at 90 % with lane B, Input +6, Output +6", Switch::abSwitch,
      { { "output", "-18" }, { "amountA", "20" } },
      { { "output", "6" }, { "amountA", "90" }, { "modeA", "Fold" }, { "enableB", "On" }, { "amountB", "80" }, { "input", "6" } }, 0.0,
      Switch::beforeKick, 32, 0.02 },

    { "Monitor Dry only to Full mix, mid-music", Switch::monitor, { { "monitor", "Dry only" } }, { { "monitor", "Full mix" } }, 0.0,
      Switch::midMusic, 512 },
    { "Monitor Full mix to Solo B just before the kick that ends a 0.5 s pause", Switch::monitor, {}, { { "monitor", "Solo B" } },
      0.5, Switch::beforeKick, 32 },
    { "Monitor Wet only to Dry only, match off, at the end of a 2 s pause", Switch::monitor,
      { { "monitor", "Wet only" }, { "match", "Off" } }, { { "monitor", "Dry only" } }, 2.0, Switch::beforeKick, 512 },
    { "Monitor Solo A at Input +12 dB to Full mix at the start of a 6 s pause", Switch::monitor,
      { { "monitor", "Solo A" }, { "input", "12" } }, { { "monitor", "Full mix" } }, 6.0, Switch::pauseStart, 32 },

    { "Bypass on at Grit drive 100, mid-music", Switch::bypass, grit100, { { "bypass", "On" } }, 0.0, Switch::midMusic, 512 },
    { "Bypass off at Input +12 dB at the start of a 2 s pause", Switch::bypass, { { "input", "12" }, { "bypass", "On" } },
      { { "bypass", "Off" } }, 2.0, Switch::pauseStart, 32 },
    { "Bypass on in Solo A, match off, 0.1 s before the kick that ends a 6 s pause", Switch::bypass,
      { { "monitor", "Solo A" }, { "match", "Off" } }, { { "bypass", "On" } }, 6.0, Switch::beforeKick, 32, 0.1 },
    { "Bypass off in Wet only at Input +12 dB in the middle of a 0.5 s pause", Switch::bypass,
      { { "monitor", "Wet only" }, { "input", "12" }, { "bypass", "On" } }, { { "bypass", "Off" } }, 0.5, Switch::pauseMiddle, 512 },
};

class NoBurstNoSquash : public ::testing::TestWithParam<Switch>
{
};

TEST_P (NoBurstNoSquash, AfterAChangeWhileAudioRuns)
{
    const auto& row = GetParam();
    const double resume = 4.0 + row.pause;
    const auto input = row.pause > 0.0 ? withPause (kickAndBass (8.0), at (4.0), row.pause) : kickAndBass (8.0);
    const double when = row.where == Switch::midMusic     ? 3.25
                        : row.where == Switch::pauseStart  ? 4.02
                        : row.where == Switch::pauseMiddle ? 4.0 + row.pause / 2.0
                                                           : resume - row.lead;
    const auto change = at (when), settled = change + at (row.rampSeconds);

    // A host state or parameters replace what they name; the state names everything.
    const Setting next = row.kind == Switch::hostState ? row.after : row.before + row.after;
    Schedule schedule { row.before, nullptr, {}, row.block, {} };
    if (row.kind == Switch::automation)
    {
        const auto* id = row.after.front().first;
        schedule.changes = ramp (id, row.before.back().second.getDoubleValue(), row.after.front().second.getDoubleValue(),
                                 change, settled, row.block);
    }
    else if (row.kind == Switch::hostState)
        schedule.changes.push_back ({ change, {}, stateAfter (input, row.after, row.block) });
    else
        schedule.changes.push_back ({ change, row.after, nullptr });

    const auto output = render (input, schedule);
    const auto held = render (input, { row.before, nullptr, {}, row.block, {} });
    const auto heldNext = render (input, { next, nullptr, {}, row.block, {} });
    ASSERT_EQ (output.size(), 2u);
    ASSERT_EQ (held.size(), 2u);
    ASSERT_EQ (heldNext.size(), 2u);

    // Beats of the music in output time; the last beat before the pause runs through it.
    const int64_t delay = latency();
    std::vector<int64_t> beats;
    for (int b = 0; b < 8; ++b)
        beats.push_back (at (0.5 * b) + delay);
    for (int b = 0; b < 8; ++b)
        beats.push_back (at (resume + 0.5 * b) + delay);
    beats.push_back ((int64_t) input[0].size());

    double burst = -100.0, squash = 100.0;
    int afterwards = 0;
    for (size_t b = 0; b + 1 < beats.size(); ++b)
    {
        if (beats[b + 1] <= change)
            continue;
        const float louder = std::max ({ peak (held, beats[b], beats[b + 1]), peak (heldNext, beats[b], beats[b + 1]), 1e-4f });
        burst = std::max (burst, (double) (decibels (peak (output, std::max (beats[b], change), beats[b + 1])) - decibels (louder)));
        if (beats[b] - delay >= settled && afterwards < 4)
        {
            ++afterwards;
            const float steady = peak (heldNext, beats[b], beats[b + 1]);
            squash = std::min (squash, (double) (decibels (peak (output, beats[b], beats[b + 1])) - decibels (steady)));
        }
    }
    ASSERT_EQ (afterwards, 4);
    record (row.name, { { "dB_over_louder_steady_peak", burst }, { "dB_against_new_steady_peak", squash } });
    EXPECT_LE (burst, 3.0) << "worst 10 ms peak after the change over the louder steady peak of the two settings";
    EXPECT_GE (squash, -3.0) << "quietest of the four beats after the change against the new setting's steady peak";
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, NoBurstNoSquash, ::testing::ValuesIn (switches),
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
