// Level match following every change, through the built module as a host drives it: how soon
// the output is as loud as the same setting held from the start, whether a change bursts or
// squashes the beats around it, and the cases that detune the matcher (output moves, automation
// that changes nothing audible, restored figures from other material, Input at its top, large
// host blocks). Each row prints its measured figures, passing or failing, for the record.

#include "Loudness.h"
#include "Playback.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <cstdio>
#include <map>
#include <sstream>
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
        case Music::kickAndBass:
            return kickAndBass (seconds);
        case Music::eightOhEight:
            return eightOhEight (seconds);
        case Music::bassLine:
            return bassLine (seconds);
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
        if (const char ch = text[i];
            ch == '+' || (ch == '-' && i + 1 < text.size() && std::isdigit ((unsigned char) text[i + 1])))
            name += ch == '+' ? "plus" : "minus";
        else if (std::isalnum ((unsigned char) ch))
            name += ch;
        else if (! name.empty() && name.back() != '_')
            name += '_';
    while (! name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

// The bounds a row is held to: every miss is reported with its figure, and the row fails.
class Bounds
{
public:
    std::ostream& atMost (double value, double limit) { return check (value <= limit, value, "<=", limit); }
    std::ostream& atLeast (double value, double limit) { return check (value >= limit, value, ">=", limit); }

    void finish()
    {
        std::string misses;
        for (const auto& m : missed)
            misses += "\n  " + m->str();
        if (! missed.empty())
            ADD_FAILURE() << "missed:" << misses;
    }

private:
    std::ostream& check (bool met, double value, const char* relation, double limit)
    {
        if (met)
        {
            ignored.str ("");
            return ignored;
        }
        missed.push_back (std::make_unique<std::ostringstream>());
        *missed.back() << value << " " << relation << " " << limit << ": ";
        return *missed.back();
    }

    std::vector<std::unique_ptr<std::ostringstream>> missed;
    std::ostringstream ignored;
};

// One row's figures, printed for the record and kept as test properties.
void record (const std::string& row, const std::vector<std::pair<const char*, double>>& values)
{
    std::string line = "[figures] " + row + ":";
    for (const auto& [what, value] : values)
    {
        char text[96];
        std::snprintf (text, sizeof text, " %s %+.4g", what, value);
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
    for (size_t k = (size_t) ((from + hop - 1) / hop);
         k < std::min (test.size(), reference.size()) && (int64_t) k * hop < to; ++k)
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
        presetFile, // the host loads the factory preset file of that name while playing
        fresh       // a fresh instance with the new setting from its first sample
    } how = parameters;
    const char* file = nullptr; // presetFile only
};

const Setting grit100 { { "modeA", "Grit" }, { "amountA", "100" } };

// clang-format off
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
    { "the host loads \"Kick body.vstpreset\" at Input +18 dB, kick and bass", Music::kickAndBass, { { "input", "18" } },
      preset ("Kick body") + Setting { { "input", "18" } }, Follow::presetFile, "Kick body" },
    { "host state of Grit at drive 100, Input +12 dB, 808", Music::eightOhEight, {},
      grit100 + Setting { { "input", "12" } }, Follow::hostState },
    { "fresh instance, defaults, kick and bass", Music::kickAndBass, {}, {}, Follow::fresh },
    { "fresh instance, preset \"Pressure\", kick and bass", Music::kickAndBass, {}, preset ("Pressure"), Follow::fresh },
    { "fresh instance, Input +12 dB, bass line", Music::bassLine, {}, { { "input", "12" } }, Follow::fresh },
    { "fresh instance, Input +18 dB, kick and bass", Music::kickAndBass, {}, { { "input", "18" } }, Follow::fresh },
    { "fresh instance, Input +24 dB, kick and bass", Music::kickAndBass, {}, { { "input", "24" } }, Follow::fresh },
    { "fresh instance, Input +24 dB, Grit at drive 100, 808", Music::eightOhEight, {},
      grit100 + Setting { { "input", "24" } }, Follow::fresh },
    { "fresh instance, Input -24 dB, Fold at drive 0, clip on, bass line", Music::bassLine, {},
      { { "input", "-24" }, { "modeA", "Fold" }, { "amountA", "0" }, { "clip", "On" } }, Follow::fresh },
};
// clang-format on

void PrintTo (const Follow& row, std::ostream* os) { *os << row.name; }

class FollowSpeed : public ::testing::TestWithParam<Follow>
{};

TEST_P (FollowSpeed, MatchedWithinABeat)
{
    Bounds bounds;
    const auto& row = GetParam();
    const auto change = row.how == Follow::fresh ? at (0.0) : at (4.0);
    const auto length = change + at (4.0);

    // The reference hears the same audio with the new setting from the start (parameters set
    // while playing leave the others as they were; a state or preset file names them all); a
    // fresh instance's reference has already played a whole period of it.
    const auto warm = row.how == Follow::fresh ? at (commonPeriod) : 0;
    const auto longer = music (row.music, (double) (warm + length) / rate);
    const auto input = tail (longer, warm);
    const Setting next = row.how == Follow::parameters ? row.before + row.after : row.after;
    const auto reference = tail (render (longer, { next, nullptr, {}, 512, {} }), warm);

    Schedule schedule;
    if (row.how == Follow::fresh)
        schedule.start = row.after;
    else
    {
        schedule.start = row.before;
        Change c { change, {}, nullptr };
        if (row.how == Follow::hostState)
            c.state = stateAfter (music (row.music, commonPeriod), row.after);
        else if (row.how == Follow::presetFile)
        {
            c.state = presetFileState (row.file);
            ASSERT_NE (c.state, nullptr) << row.file;
        }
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
    if (row.how != Follow::fresh)
    {
        record (row.name, { { "dB_from_250ms", early }, { "dB_from_600ms", late } });
    }
    else
    {
        // A fresh instance's first sample is a change too: no half second of it peaks more than
        // 3 dB over the same half second of the instance that has been playing.
        double burst = -100.0;
        for (int64_t b = 0; b + at (0.5) <= length; b += at (0.5))
            burst = std::max (
                burst,
                (double) (decibels (peak (output, b, b + at (0.5))) - decibels (peak (reference, b, b + at (0.5)))));
        record (row.name, { { "dB_from_250ms", early }, { "dB_from_600ms", late }, { "dB_over_steady_peak", burst } });
        bounds.atMost (burst, 3.0)
            << "loudest half second of the fresh instance over the same half second played before";
    }
    bounds.atMost (early, 1.0)
        << "short-term loudness against the setting held from the start, 250 to 600 ms after the change";
    bounds.atMost (late, 0.5)
        << "short-term loudness against the setting held from the start, from 600 ms after the change";
    bounds.finish();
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
    double rampSeconds = 0.0;         // automation only
    const char* presetFile = nullptr; // host state only: the factory preset file the host loads instead
};

void PrintTo (const Switch& row, std::ostream* os) { *os << row.name; }

const Setting hot { { "modeA", "Grit" }, { "amountA", "100" }, { "clip", "On" }, { "ceiling", "-6" } };
const Setting hotUndone { { "modeA", "Warm" }, { "amountA", "50" }, { "clip", "Off" }, { "ceiling", "-0.3" } };
const Setting drySound { { "wetA", "-60" } };
const Setting loudClip { { "clip", "On" }, { "ceiling", "-12" }, { "output", "12" } };

// clang-format off
const Switch switches[] = {
    { "A Drive 50 to 100 %, mid-music", Switch::knob, { { "amountA", "50" } }, { { "amountA", "100" } }, 0.0, Switch::midMusic, 512 },
    { "A Drive 20 to 100 %, 20 ms before a kick", Switch::knob, { { "amountA", "20" } }, { { "amountA", "100" } }, 0.0,
      Switch::beforeKick, 32, 0.02 },
    { "A High Cut 16000 to 12000 Hz, 0.5 s before the kick that ends a 2 s pause", Switch::knob, {}, { { "highA", "12000" } },
      2.0, Switch::beforeKick, 512, 0.5 },
    { "A High Cut 16000 to 12000 Hz, 0.1 s before the kick that ends a 6 s pause", Switch::knob, {}, { { "highA", "12000" } },
      6.0, Switch::beforeKick, 32, 0.1 },
    { "A Drive 50 to 70 %, 0.2 s before the kick that ends a 6 s pause", Switch::knob, {}, { { "amountA", "70" } }, 6.0,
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
    { "the host loads \"Kick body.vstpreset\" at Input +18 dB, mid-music", Switch::hostState, { { "input", "18" } },
      preset ("Kick body") + Setting { { "input", "18" } }, 0.0, Switch::midMusic, 512, 0.05, 0.0, "Kick body" },
    { "the host loads \"Kick body.vstpreset\" at Input +18 dB at the start of a 2 s pause", Switch::hostState,
      { { "input", "18" } }, preset ("Kick body") + Setting { { "input", "18" } }, 2.0, Switch::pauseStart, 32, 0.05, 0.0,
      "Kick body" },
    { "host state: Solo B to Solo A, quiet lanes", Switch::hostState,
      { { "monitor", "Solo B" }, { "enableB", "On" }, { "wetB", "-30" }, { "amountB", "80" } },
      { { "monitor", "Solo A" }, { "wetA", "-36" }, { "amountA", "20" } }, 0.0, Switch::midMusic, 512 },
    { "host state: Solo A at Input +19 dB to Dry only at Input -10 dB, mid-music", Switch::hostState,
      { { "monitor", "Solo A" }, { "input", "19" } }, { { "monitor", "Dry only" }, { "input", "-10" } }, 0.0, Switch::midMusic, 512 },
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
// clang-format on

class NoBurstNoSquash : public ::testing::TestWithParam<Switch>
{};

TEST_P (NoBurstNoSquash, AfterAChangeWhileAudioRuns)
{
    Bounds bounds;
    const auto& row = GetParam();
    const double resume = 4.0 + row.pause;
    const auto input = row.pause > 0.0 ? withPause (kickAndBass (8.0), at (4.0), row.pause) : kickAndBass (8.0);
    const double when = row.where == Switch::midMusic ? 3.25
        : row.where == Switch::pauseStart             ? 4.02
        : row.where == Switch::pauseMiddle            ? 4.0 + row.pause / 2.0
                                                      : resume - row.lead;
    const auto change = at (when), settled = change + at (row.rampSeconds);

    // A host state or parameters replace what they name; the state names everything.
    const Setting next = row.kind == Switch::hostState ? row.after : row.before + row.after;
    Schedule schedule { row.before, nullptr, {}, row.block, {} };
    if (row.kind == Switch::automation)
    {
        const auto* id = row.after.front().first;
        const auto from = std::find_if (row.before.begin(), row.before.end(),
                                        [&] (const auto& p) { return juce::String (p.first) == id; });
        ASSERT_NE (from, row.before.end()) << "an automated parameter starts from its value in the first setting";
        schedule.changes = ramp (id, from->second.getDoubleValue(), row.after.front().second.getDoubleValue(), change,
                                 settled, row.block);
    }
    else if (row.kind == Switch::hostState)
    {
        const auto state =
            row.presetFile != nullptr ? presetFileState (row.presetFile) : stateAfter (input, row.after, row.block);
        ASSERT_NE (state, nullptr);
        schedule.changes.push_back ({ change, {}, state });
    }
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
        const float louder =
            std::max ({ peak (held, beats[b], beats[b + 1]), peak (heldNext, beats[b], beats[b + 1]), 1e-4f });
        burst = std::max (
            burst, (double) (decibels (peak (output, std::max (beats[b], change), beats[b + 1])) - decibels (louder)));
        if (beats[b] - delay >= settled && afterwards < 4)
        {
            ++afterwards;
            const float steady = peak (heldNext, beats[b], beats[b + 1]);
            squash = std::min (squash, (double) (decibels (peak (output, beats[b], beats[b + 1])) - decibels (steady)));
        }
    }
    ASSERT_EQ (afterwards, 4);
    record (row.name, { { "dB_over_louder_steady_peak", burst }, { "dB_against_new_steady_peak", squash } });
    bounds.atMost (burst, 3.0) << "worst 10 ms peak after the change over the louder steady peak of the two settings";
    bounds.atLeast (squash, -3.0)
        << "quietest of the four beats after the change against the new setting's steady peak";
    bounds.finish();
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, NoBurstNoSquash, ::testing::ValuesIn (switches),
                          [] (const auto& info) { return gtestName (info.param.name); });

// ---------------------------------------------------------------------------------------------
// Output stepped with match on, as a verse/chorus automation, then held: the output stays as
// loud as with Output held at the lower value throughout (the matcher takes the output gain
// out), within 1 dB while the steps go on and 0.5 dB from 600 ms after the last one, and the
// saved figures stay finite and no larger than twice the louder setting's own at the same
// moment, at every state save (about every 10 ms). The steps fall on multiples of 24576 samples (0.512 s), a multiple
// of every block size here, so that all hosts hand them over at the same sample.

constexpr int64_t outputStep = 24576;

struct OutputSteps
{
    int block;
    const char* low;
    const char* high;
    int every;       // steps every this many times 24576 samples
    double stepping; // seconds of steps, then Output held at `low`
};

void PrintTo (const OutputSteps& row, std::ostream* os)
{
    *os << row.low << "/" << row.high << " dB every " << row.every * outputStep << " samples at block " << row.block;
}

std::vector<Change> outputSteps (const OutputSteps& row, int64_t until)
{
    std::vector<Change> steps;
    int64_t t = row.every * outputStep;
    for (int k = 1; t < until; t += row.every * outputStep, ++k)
        steps.push_back ({ t, { { "output", k % 2 == 1 ? row.high : row.low } }, nullptr });
    steps.push_back ({ t, { { "output", row.low } }, nullptr });
    return steps;
}

// clang-format off
const OutputSteps outputRows[] = {
    { 64, "0", "6", 1, 60.0 },  { 128, "0", "6", 1, 20.0 },   { 256, "0", "6", 1, 20.0 },
    { 512, "0", "6", 1, 20.0 }, { 1024, "0", "6", 1, 20.0 },  { 512, "-24", "12", 1, 20.0 },
    { 512, "0", "6", 2, 20.0 }, { 4096, "0", "6", 1, 20.0 },
};
// clang-format on

class OutputStepping : public ::testing::TestWithParam<OutputSteps>
{};

TEST_P (OutputStepping, KeepsTheMatchAndTheFiguresBounded)
{
    Bounds bounds;
    const auto& row = GetParam();
    const auto input = kickAndBass (row.stepping + 10.0);
    const auto length = (int64_t) input[0].size();
    const auto changes = outputSteps (row, at (row.stepping));
    const auto lastStep = changes.back().at;
    // A host asking for its state about every 10 ms, after the block that ends there.
    auto everyTenMs = [] (std::function<void (const std::array<double, 3>&, int64_t)> take) {
        return [take, lastCall = -outputStep] (juce::AudioPluginInstance& plugin, int64_t end) mutable {
            if (end - lastCall < 480)
                return;
            lastCall = end;
            juce::MemoryBlock state;
            plugin.getStateInformation (state);
            take (figures (state), end);
        };
    };
    // The louder setting held, asked at the same moments: the figures follow the music, so the
    // stepped ones are held to what the same music gives at that moment.
    std::map<int64_t, std::array<double, 3>> louder;
    Schedule louderHeld { { { "output", row.high } }, nullptr, {}, row.block, {} };
    louderHeld.afterBlock = everyTenMs ([&] (const std::array<double, 3>& f, int64_t end) { louder[end] = f; });
    ASSERT_EQ (render (input, louderHeld).size(), 2u);

    Schedule schedule { { { "output", row.low } }, nullptr, changes, row.block, {} };
    double worstRatio = 0.0;
    int calls = 0, nonFinite = 0;
    schedule.afterBlock = everyTenMs ([&] (const std::array<double, 3>& f, int64_t end) {
        ++calls;
        if (! std::isfinite (f[0]) || ! std::isfinite (f[1]) || ! std::isfinite (f[2]))
            ++nonFinite;
        else if (const auto same = louder.find (end); same != louder.end())
            for (size_t i = 1; i < 3; ++i)
                worstRatio = std::max (worstRatio, f[i] / std::max (same->second[i], 1e-12));
    });
    const auto output = render (input, schedule);
    const auto held = render (input, { { { "output", row.low } }, nullptr, {}, row.block, {} });
    ASSERT_EQ (output.size(), 2u);
    ASSERT_EQ (held.size(), 2u);

    const auto test = loudness::shortTerm (output, rate), reference = loudness::shortTerm (held, rate);
    const double stepping = worstDeviation (test, reference, at (2.0), lastStep);
    const double holding = worstDeviation (test, reference, lastStep + at (0.6), length);
    const double lastStepSeconds = loudness::over (output, rate, (size_t) (lastStep - at (5.0)), (size_t) lastStep)
        - loudness::over (held, rate, (size_t) (lastStep - at (5.0)), (size_t) lastStep);
    std::ostringstream name;
    PrintTo (row, &name);
    record ("Output stepped " + name.str(),
            { { "worst_dB_while_stepping", stepping },
              { "dB_over_the_last_5s_of_steps", lastStepSeconds },
              { "worst_dB_when_held", holding },
              { "figure_over_the_louder_setting_x", worstRatio },
              { "non_finite_states", (double) nonFinite } });
    bounds.atMost (stepping, 1.0) << "short-term loudness against Output held, from 2 s on while the steps go on";
    bounds.atMost (holding, 0.5) << "short-term loudness against Output held, from 600 ms after the last step";
    EXPECT_EQ (nonFinite, 0) << "of " << calls << " states saved during the automation";
    bounds.atMost (worstRatio, 2.0)
        << "largest saved stage figure over the same figure of the louder setting held at the same moment";
    bounds.finish();
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, OutputStepping, ::testing::ValuesIn (outputRows), [] (const auto& info) {
    return gtestName (std::string (info.param.low) + "_" + info.param.high + "_every_"
                      + std::to_string (info.param.every) + "_block_" + std::to_string (info.param.block));
});

// The same automation bounced offline in blocks of 4096 sounds as it played in blocks of 64.
TEST (HostLevelMatch, OutputStepsBounceAsTheyPlay)
{
    Bounds bounds;
    const auto input = kickAndBass (20.0);
    const auto length = (int64_t) input[0].size();
    const OutputSteps play { 64, "0", "6", 1, 20.0 }, bounce { 4096, "0", "6", 1, 20.0 };
    const auto played = render (input, { {}, nullptr, outputSteps (play, length), play.block, {} });
    const auto bounced = render (input, { {}, nullptr, outputSteps (bounce, length), bounce.block, {} });
    ASSERT_EQ (played.size(), 2u);
    ASSERT_EQ (bounced.size(), 2u);
    const double deviation =
        worstDeviation (loudness::shortTerm (bounced, rate), loudness::shortTerm (played, rate), at (1.0), length);
    record ("Output steps bounced at 4096 against played at 64", { { "worst_dB", deviation } });
    bounds.atMost (deviation, 0.5) << "short-term loudness of the bounce against the playback, from 1 s on";
    bounds.finish();
}

// ---------------------------------------------------------------------------------------------
// Automation that changes nothing audible while a quiet passage (-30 dB) turns loud at 4 s: the
// loud part equals the render without the automation, beat by beat within 3 dB of its peak and
// within 1 dB in short-term loudness.

struct Lock
{
    const char* name;
    Setting setting;
    const char* id;
    double from, to;
};

void PrintTo (const Lock& row, std::ostream* os) { *os << row.name; }

// clang-format off
const Lock locks[] = {
    { "A High Cut 16000 to 15000 Hz over 8 s", {}, "highA", 16000.0, 15000.0 },
    { "A Width 100 to 101 % over 8 s", {}, "widthA", 100.0, 101.0 },
    { "B High Cut 16000 to 15000 Hz over 8 s with lane B off", {}, "highB", 16000.0, 15000.0 },
    { "Ceiling -0.3 to -6 dB over 8 s with clip off", {}, "ceiling", -0.3, -6.0 },
};
// clang-format on

class SilentAutomation : public ::testing::TestWithParam<Lock>
{};

TEST_P (SilentAutomation, LeavesTheLoudPartAlone)
{
    Bounds bounds;
    const auto& row = GetParam();
    const auto input = scaled (kickAndBass (10.0), 0.0316f, 0, at (4.0));
    const Setting start = row.setting + Setting { { row.id, juce::String (row.from, 2) } };
    const auto output =
        render (input, { start, nullptr, ramp (row.id, row.from, row.to, at (1.0), at (9.0), 512), 512, {} });
    const auto plain = render (input, { start, nullptr, {}, 512, {} });
    ASSERT_EQ (output.size(), 2u);
    ASSERT_EQ (plain.size(), 2u);

    double worstPeak = 0.0;
    const int64_t delay = latency();
    for (double b = 4.0; b < 10.0 - 0.01; b += 0.5)
    {
        const auto from = at (b) + delay, to = std::min (at (b + 0.5) + delay, (int64_t) input[0].size());
        const double d = decibels (peak (output, from, to)) - decibels (peak (plain, from, to));
        if (std::abs (d) > std::abs (worstPeak))
            worstPeak = d;
    }
    const double deviation = worstDeviation (loudness::shortTerm (output, rate), loudness::shortTerm (plain, rate),
                                             at (4.25), (int64_t) input[0].size());
    record (row.name, { { "worst_beat_peak_dB", worstPeak }, { "worst_short_term_dB", deviation } });
    bounds.atMost (std::abs (worstPeak), 3.0) << "beat peaks of the loud part against the render without automation";
    bounds.atMost (deviation, 1.0) << "short-term loudness of the loud part against the render without automation";
    bounds.finish();
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, SilentAutomation, ::testing::ValuesIn (locks),
                          [] (const auto& info) { return gtestName (info.param.name); });

// ---------------------------------------------------------------------------------------------
// Restored figures from other material, or no real signal at all (the K-weighted power of a
// full-scale square is about 0.93 per channel, so more than 2 over two channels cannot be
// measured): restored before the first block or while playing, they must be refused or not
// heard. The output then follows as after any change: within 1 dB of the same setting without
// a restore from 250 ms on, 0.5 dB from 600 ms on, and no beat over its steady peak by 3 dB.

struct Restore
{
    const char* name;
    std::array<double, 3> figures;
    bool whilePlaying;
};

void PrintTo (const Restore& row, std::ostream* os) { *os << row.name; }

// clang-format off
const Restore restores[] = {
    { "no figures, as a fresh instance saves them, before the first block", { 0.0, 0.0, 0.0 }, false },
    { "figures 1e6, 4000, 1e6 before the first block", { 1e6, 4000.0, 1e6 }, false },
    { "figures 1e6, 4000, 1e6 while playing", { 1e6, 4000.0, 1e6 }, true },
    { "figures 1, 0.004, 1 before the first block", { 1.0, 0.004, 1.0 }, false },
    { "figures 1, 0.004, 1 while playing", { 1.0, 0.004, 1.0 }, true },
    { "figures 1e6, 1e6, 1e6 before the first block", { 1e6, 1e6, 1e6 }, false },
    { "figures 1e-4, 1e-4, 1e-6 while playing", { 1e-4, 1e-4, 1e-6 }, true },
};
// clang-format on

class RestoredFigures : public ::testing::TestWithParam<Restore>
{};

TEST_P (RestoredFigures, AreRefusedOrNotHeard)
{
    Bounds bounds;
    const auto& row = GetParam();
    const auto input = kickAndBass (8.0);
    const auto length = (int64_t) input[0].size();
    const auto state = withFigures (*stateAfter (kickAndBass (2.0), {}), row.figures);
    ASSERT_NE (state, nullptr);
    const auto when = row.whilePlaying ? at (4.0) : at (0.0);
    Schedule schedule;
    if (row.whilePlaying)
        schedule.changes.push_back ({ when, {}, state });
    else
        schedule.primed = state;
    const auto output = render (input, schedule);
    // Without a restore, a fresh instance; its reference for the first seconds has played before.
    const auto warm = at (commonPeriod);
    const auto reference = tail (render (kickAndBass ((double) (warm + length) / rate), {}), warm);
    ASSERT_EQ (output.size(), 2u);
    ASSERT_EQ (reference.size(), 2u);

    const auto test = loudness::shortTerm (output, rate), held = loudness::shortTerm (reference, rate);
    const double early = worstDeviation (test, held, when + at (0.25), when + at (0.6));
    const double late = worstDeviation (test, held, when + at (0.6), length);
    double burst = -100.0;
    for (int64_t b = when; b + at (0.5) <= length; b += at (0.5))
        burst = std::max (
            burst, (double) (decibels (peak (output, b, b + at (0.5))) - decibels (peak (reference, b, b + at (0.5)))));
    record (row.name, { { "dB_from_250ms", early }, { "dB_from_600ms", late }, { "dB_over_steady_peak", burst } });
    bounds.atMost (early, 1.0) << "short-term loudness 250 to 600 ms after the restore against no restore";
    bounds.atMost (late, 0.5) << "short-term loudness from 600 ms after the restore against no restore";
    bounds.atMost (burst, 3.0) << "loudest beat after the restore over the same beat without it";
    bounds.finish();
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, RestoredFigures, ::testing::ValuesIn (restores),
                          [] (const auto& info) { return gtestName (info.param.name); });

// ---------------------------------------------------------------------------------------------
// Input at its top: never more than 1 dB louder than the unprocessed input (short-term, from
// 250 ms on), whether the instance starts fresh or from a state saved on the same music. With
// the default mix at +24 dB these loops come out of the mix 24.6 to 24.9 dB louder than they go
// in (long-term K-weighted power), just past what a 24 dB cut takes back: a matcher held to that
// limit leaves about +0.6 to +0.9 dB long-term and more in the loudest 400 ms windows.

struct Extreme
{
    const char* name;
    Music music;
    const char* input;
    bool primed;
};

void PrintTo (const Extreme& row, std::ostream* os) { *os << row.name; }

// clang-format off
const Extreme extremes[] = {
    { "Input +24 dB, fresh, kick and bass", Music::kickAndBass, "24", false },
    { "Input +24 dB, primed, kick and bass", Music::kickAndBass, "24", true },
    { "Input +24 dB, fresh, 808", Music::eightOhEight, "24", false },
    { "Input +24 dB, primed, 808", Music::eightOhEight, "24", true },
    { "Input +24 dB, primed, bass line", Music::bassLine, "24", true },
    { "Input +23.5 dB, primed, 808", Music::eightOhEight, "23.5", true },
};
// clang-format on

class InputAtItsTop : public ::testing::TestWithParam<Extreme>
{};

TEST_P (InputAtItsTop, IsNeverLouderThanItsInput)
{
    Bounds bounds;
    const auto& row = GetParam();
    const Setting setting { { "input", row.input } };
    const auto input = music (row.music, 6.0);
    const auto output = render (
        input, { setting, row.primed ? stateAfter (music (row.music, commonPeriod), setting) : nullptr, {}, 512, {} });
    ASSERT_EQ (output.size(), 2u);
    auto delayed = input;
    for (auto& channel : delayed)
    {
        channel.insert (channel.begin(), (size_t) latency(), 0.0f);
        channel.resize (input[0].size());
    }
    const auto out = loudness::shortTerm (output, rate), in = loudness::shortTerm (delayed, rate);
    double louder = -100.0;
    for (size_t k = (size_t) (at (0.25) / at (0.01)); k < std::min (out.size(), in.size()); ++k)
        louder = std::max (louder, out[k] - in[k]);
    const double whole =
        loudness::over (output, rate, 0, output[0].size()) - loudness::over (delayed, rate, 0, output[0].size());
    record (row.name, { { "worst_dB_over_input_from_250ms", louder }, { "whole_render_LU_over_input", whole } });
    bounds.atMost (louder, 1.0) << "short-term loudness of the output over the input's, from 250 ms on";
    bounds.finish();
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, InputAtItsTop, ::testing::ValuesIn (extremes),
                          [] (const auto& info) { return gtestName (info.param.name); });

// ---------------------------------------------------------------------------------------------
// A parameter stepped back and forth with match off sounds the same at every host block size:
// against blocks of 64, within 1 dB of every 10 ms peak and 1e-3 relative RMS. The steps fall
// every 49152 samples (1.024 s), a multiple of every block size, so that all hosts hand them
// over at the same sample.

struct Steps
{
    const char* name;
    Setting setting;
    const char* id;
    const char* a;
    const char* b;
};

void PrintTo (const Steps& row, std::ostream* os) { *os << row.name; }

// clang-format off
const Steps stepsTable[] = {
    { "A Low Cut 40 and 300 Hz", {}, "lowA", "40", "300" },
    { "A High Cut 2000 and 16000 Hz", {}, "highA", "2000", "16000" },
    { "B Low Cut 40 and 300 Hz with lane B", { { "enableB", "On" } }, "lowB", "40", "300" },
    { "A Drive 10 and 90 %", {}, "amountA", "10", "90" },
    { "A Wet -20 and 0 dB", {}, "wetA", "-20", "0" },
    { "A Width 0 and 200 %", {}, "widthA", "0", "200" },
    { "Dry -20 and 0 dB", {}, "dry", "-20", "0" },
    { "Input -6 and +6 dB", {}, "input", "-6", "6" },
    { "Body -12 and 0 dB", {}, "dip", "-12", "0" },
    { "Ceiling -12 and 0 dB with clip on", { { "clip", "On" } }, "ceiling", "-12", "0" },
};
// clang-format on

class BlockSizes : public ::testing::TestWithParam<Steps>
{};

TEST_P (BlockSizes, GiveTheSameStepsOfAParameter)
{
    Bounds bounds;
    const auto& row = GetParam();
    constexpr int64_t every = 49152;
    const auto input = kickAndBass ((double) (5 * every) / rate);
    const auto length = (int64_t) input[0].size();
    std::vector<Change> changes;
    for (int64_t t = every, k = 1; t < length; t += every, ++k)
        changes.push_back ({ t, { { row.id, k % 2 == 1 ? row.b : row.a } }, nullptr });
    const Setting start = row.setting + Setting { { "match", "Off" }, { row.id, row.a } };
    const auto reference = render (input, { start, nullptr, changes, 64, {} });
    ASSERT_EQ (reference.size(), 2u);
    const auto referencePeaks = peaks (reference);

    for (int block : { 1, 32, 512, 2048, 4096, 8192 })
    {
        const auto output = render (input, { start, nullptr, changes, block, {} });
        ASSERT_EQ (output.size(), 2u);
        double difference = 0.0, power = 0.0;
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < (size_t) length; ++i)
            {
                const double d = (double) output[c][i] - reference[c][i];
                difference += d * d;
                power += (double) reference[c][i] * reference[c][i];
            }
        const double relative = std::sqrt (difference / std::max (power, 1e-30));
        const auto outputPeaks = peaks (output);
        double worstPeak = 0.0;
        for (size_t k = 0; k < referencePeaks.size(); ++k)
            if (referencePeaks[k] > 1e-3f)
                worstPeak =
                    std::max (worstPeak, (double) std::abs (decibels (outputPeaks[k]) - decibels (referencePeaks[k])));
        record (std::string (row.name) + " at block " + std::to_string (block),
                { { "worst_10ms_peak_dB", worstPeak }, { "relative_rms", relative } });
        bounds.atMost (worstPeak, 1.0) << "block " << block << ": worst 10 ms peak against blocks of 64";
        bounds.atMost (relative, 1e-3) << "block " << block << ": RMS of the difference relative to blocks of 64";
    }
    bounds.finish();
}

INSTANTIATE_TEST_SUITE_P (HostLevelMatch, BlockSizes, ::testing::ValuesIn (stepsTable),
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
