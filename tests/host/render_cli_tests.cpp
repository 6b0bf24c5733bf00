// halvrin-render end to end: the executable run as a user runs it, against the built bundle.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "RenderSupport.h"
#include "HostFixture.h"
#include "editor/Theme.h"

extern char** environ;

namespace
{
struct Result
{
    int code = -1;
    std::string out, err;
    long peakKilobytes = 0; // the child's peak resident memory
};

// Runs halvrin-render with the arguments, stdout and stderr kept apart (neither is a terminal).
Result run (const std::vector<std::string>& args, const juce::File& folder, const std::vector<std::string>& prefix = {})
{
    const auto outFile = folder.getNonexistentChildFile ("stdout", ".txt");
    const auto errFile = folder.getNonexistentChildFile ("stderr", ".txt");
    std::vector<std::string> all (prefix);
    all.push_back (HALVRIN_RENDER_PATH);
    all.insert (all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC,
                                      0644);
    posix_spawn_file_actions_addopen (&actions, 2, errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC,
                                      0644);
    posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());
    pid_t pid = 0;
    Result r;
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    {
        int status = 0;
        struct rusage usage
        {};
        wait4 (pid, &status, 0, &usage);
        r.peakKilobytes = usage.ru_maxrss;
        r.code = WIFEXITED (status) ? WEXITSTATUS (status) : 128;
    }
    posix_spawn_file_actions_destroy (&actions);
    r.out = outFile.loadFileAsString().toStdString();
    r.err = errFile.loadFileAsString().toStdString();
    outFile.deleteFile();
    errFile.deleteFile();
    return r;
}

void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits = 32)
{
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned) audio.getNumChannels(), bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

struct Audio
{
    juce::AudioBuffer<float> samples;
    double rate = 0;
    int bits = 0;
    bool isFloat = false;
    bool ok = false;
};

Audio readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    Audio a;
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return a;
    a.rate = reader->sampleRate;
    a.bits = (int) reader->bitsPerSample;
    a.isFloat = reader->usesFloatingPointData;
    a.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    a.ok = reader->read (&a.samples, 0, (int) reader->lengthInSamples, 0, true, true);
    return a;
}

juce::AudioBuffer<float> sine (int channels, double rate, double seconds, double hz, double dbfs)
{
    juce::AudioBuffer<float> b (channels, (int) std::lround (seconds * rate));
    const double amplitude = std::pow (10.0, dbfs / 20.0);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate)));
    return b;
}

juce::AudioBuffer<float> joined (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    juce::AudioBuffer<float> out (a.getNumChannels(), a.getNumSamples() + b.getNumSamples());
    for (int c = 0; c < a.getNumChannels(); ++c)
    {
        out.copyFrom (c, 0, a, c, 0, a.getNumSamples());
        out.copyFrom (c, a.getNumSamples(), b, c, 0, b.getNumSamples());
    }
    return out;
}

// The figure after `key` on the summary line starting with `line` ("input", "output").
double figure (const std::string& summary, const std::string& line, const std::string& key)
{
    for (auto& l : lines (summary))
        if (juce::String (l).startsWith (line + " "))
        {
            const auto rest = juce::String (l).fromFirstOccurrenceOf (key + " ", false, false).trim();
            const auto token = rest.upToFirstOccurrenceOf (" ", false, false);
            return token == "-inf" ? -INFINITY : token.getDoubleValue();
        }
    ADD_FAILURE() << "no line '" << line << "' in:\n" << summary;
    return NAN;
}

class RenderTool : public InTempFolder
{
protected:
    RenderTool() : InTempFolder ("halvrin-render-test-") {}

    // Runs with the built bundle instead of the installed one.
    Result render (std::vector<std::string> args) const
    {
        args.insert (args.begin(), { "--plugin", bundlePath().toStdString() });
        return run (args, folder);
    }

    std::map<std::string, std::string> parameterTexts (const Result& r) const
    {
        std::map<std::string, std::string> texts;
        for (auto& l : lines (r.out))
        {
            juce::StringArray parts;
            parts.addTokens (juce::String (l), "\t", "");
            if (parts.size() == 3)
                texts[parts[0].toStdString()] = parts[2].toStdString();
        }
        return texts;
    }
};

const char* const defaultTexts[] = { "50.0", "80.0",  "16000", "0.0", "100.0",    "50.0", "150.0",   "16000",
                                     "0.0",  "100.0", "0.0",   "0.0", "-7.9",     "0.0",  "-0.3",    "Warm",
                                     "Grit", "Off",   "On",    "Off", "Full mix", "Off",  "Standard" };
std::string argsText (const std::vector<std::string>& args)
{
    std::string s;
    for (auto& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}
} // namespace

TEST_F (RenderTool, ErrorsAreOneLineNonZeroAndWriteNothing)
{
    writeAudio (file ("in.wav"), sine (2, 48000, 0.2, 100, -12), 48000);
    writeAudio (file ("three.wav"), sine (3, 48000, 0.1, 100, -12), 48000);
    file ("text.wav").replaceWithText ("this is not audio\n");
    file ("foreign.hvrn")
        .replaceWithText ("<?xml version=\"1.0\"?>\n<Other><PARAM id=\"amountA\" value=\"70\"/></Other>\n");
    file ("junk.hvrn").replaceWithText ("amountA = 70\n");

    struct Row
    {
        std::vector<std::string> args;
        const char* message; // part of the one line on stderr
        const char* target;  // the file that must not appear
    };
    // clang-format off
    const Row rows[] = {
        { { "missing.wav", "out.wav" }, "no such file", "out.wav" },
        { { "text.wav", "out.wav" }, "cannot read", "out.wav" },
        { { "three.wav", "out.wav" }, "3 channels", "out.wav" },
        { { "--preset", "Kick bodies", "in.wav", "out.wav" }, "unknown preset 'Kick bodies'", "out.wav" },
        { { "--set", "amount=70", "in.wav", "out.wav" }, "unknown parameter 'amount'", "out.wav" },
        { { "--set", "amountA=150", "in.wav", "out.wav" }, "out of range (0.0 to 100.0)", "out.wav" },
        { { "--set", "lowA=19.9", "in.wav", "out.wav" }, "out of range (20.0 to 500.0)", "out.wav" },
        { { "--set", "wetA=loud", "in.wav", "out.wav" }, "is not a number", "out.wav" },
        { { "--set", "modeA=Crunch", "in.wav", "out.wav" }, "not one of Smooth, Warm, Grit, Octave, Fold", "out.wav" },
        { { "--set", "enableB=maybe", "in.wav", "out.wav" }, "not one of Off, On", "out.wav" },
        { { "--set", "monitor=7", "in.wav", "out.wav" }, "not one of", "out.wav" },
        { { "--set", "amountA", "in.wav", "out.wav" }, "--set needs id=value", "out.wav" },
        { { "--frobnicate", "in.wav", "out.wav" }, "unknown option --frobnicate", "out.wav" },
        { { "-x", "in.wav", "out.wav" }, "unknown option -x", "out.wav" },
        { { "in.wav", "out.wav", "--block" }, "--block needs a value", "out.wav" },
        { { "--block", "0", "in.wav", "out.wav" }, "--block needs a whole number", "out.wav" },
        { { "--block", "12abc", "in.wav", "out.wav" }, "--block needs a whole number", "out.wav" },
        { { "--float=yes", "in.wav", "out.wav" }, "--float takes no value", "out.wav" },
        { { "--preset-file", "none.hvrn", "in.wav", "out.wav" }, "no such preset file", "out.wav" },
        { { "--preset-file", "foreign.hvrn", "in.wav", "out.wav" }, "is not a Halvrin preset", "out.wav" },
        { { "--preset-file", "junk.hvrn", "in.wav", "out.wav" }, "not XML", "out.wav" },
        { { "--plugin", "/nonexistent/Halvrin.vst3", "in.wav", "out.wav" }, "no VST3 plug-in at", "out.wav" },
        { { "in.wav" }, "expected an input and an output file", "out.wav" },
        { { "in.wav", "out.wav", "more.wav" }, "expected an input and an output file", "more.wav" },
        { { "in.wav", "out.mp3" }, "must end in .wav, .aiff or .flac", "out.mp3" },
        { { "--float", "in.wav", "out.flac" }, "--float (--bits 32f) needs a .wav output", "out.flac" },
        { { "in.wav", "nowhere/out.wav" }, "no such folder", "nowhere/out.wav" },
        // The picture fails after the audio is rendered: the audio must not be kept either.
        { { "--plot", "nowhere/plot.png", "in.wav", "out.wav" }, "no such folder", "out.wav" },
        { { "--demo-input", "demo.wav", "in.wav", "out.wav" }, "--demo-input writes the demo loop", "demo.wav" },
    };
    // clang-format on

    const auto before = folder.findChildFiles (juce::File::findFilesAndDirectories, false).size();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (argsText (row.args));
        auto r = render (row.args);
        EXPECT_NE (r.code, 0);
        const auto errLines = lines (r.err);
        ASSERT_EQ (errLines.size(), 1u) << r.err;
        EXPECT_TRUE (juce::String (errLines[0]).startsWith ("halvrin-render: ")) << errLines[0];
        EXPECT_NE (errLines[0].find (row.message), std::string::npos) << errLines[0];
        EXPECT_EQ (r.out, "");
        EXPECT_FALSE (file (row.target).exists());
        // No temporary file left next to the target either.
        EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false).size(), before);
    }

    // An existing output is left exactly as it was when a render fails.
    file ("keep.wav").replaceWithText ("previous render");
    auto r = render ({ "--set", "amountA=101", "in.wav", "keep.wav" });
    EXPECT_NE (r.code, 0);
    EXPECT_EQ (file ("keep.wav").loadFileAsString(), "previous render");
}

TEST_F (RenderTool, HelpNamesEveryOption)
{
    auto r = render ({ "--help" });
    EXPECT_EQ (r.code, 0);
    EXPECT_EQ (r.err, "");
    EXPECT_TRUE (juce::String (r.out).startsWith ("Usage: halvrin-render"));
    for (auto* option : { "--plugin", "--preset ", "--preset-file", "--set", "--block", "--float", "--plot",
                          "--demo-input", "--print-parameters", "--help" })
        EXPECT_NE (r.out.find (option), std::string::npos) << option;
}

// With bypass on, the plug-in outputs its input delayed by exactly the reported latency; the
// renderer takes that delay out again, so every sample comes back at its own index, for mono
// and stereo, block sizes that divide the file or not, and blocks longer than the file.
TEST_F (RenderTool, ImpulsesComeOutAtTheirOwnIndex)
{
    struct Row
    {
        double rate;
        int channels, length, block;
    };
    const Row rows[] = {
        { 48000, 2, 4000, 512 }, { 44100, 1, 3001, 100 }, { 96000, 2, 1000, 4096 }, { 22050, 2, 700, 1 }
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.rate) + " Hz, " + juce::String (row.channels) + " ch, block "
                      + juce::String (row.block));
        juce::AudioBuffer<float> in (row.channels, row.length);
        in.clear();
        in.setSample (0, 0, 0.5f);
        in.setSample (row.channels - 1, row.length / 3, -0.25f);
        in.setSample (0, row.length - 1, 0.75f);
        writeAudio (file ("impulse.wav"), in, row.rate);

        auto r = render (
            { "--set", "bypass=on", "--float", "--block", std::to_string (row.block), "impulse.wav", "out.wav" });
        ASSERT_EQ (r.code, 0) << r.err;
        const auto out = readAudio (file ("out.wav"));
        ASSERT_TRUE (out.ok);
        EXPECT_EQ (out.rate, row.rate);
        ASSERT_EQ (out.samples.getNumChannels(), row.channels);
        // The input, then the plug-in's quarter-second tail.
        ASSERT_EQ (out.samples.getNumSamples(), row.length + (int) std::lround (0.25 * row.rate));
        int mismatches = 0;
        for (int c = 0; c < row.channels; ++c)
            for (int i = 0; i < out.samples.getNumSamples(); ++i)
            {
                const float expected = i < row.length ? in.getSample (c, i) : 0.0f;
                if (out.samples.getSample (c, i) != expected && mismatches++ < 5)
                    ADD_FAILURE() << "channel " << c << " sample " << i << ": " << out.samples.getSample (c, i)
                                  << " instead of " << expected;
            }
        EXPECT_EQ (mismatches, 0);
        file ("out.wav").deleteFile();
    }
}

// The output keeps the input's sample format unless told otherwise: float stays float, integer
// keeps its depth (at least 16 bits); --bits and --float override; the container follows the
// output's extension.
TEST_F (RenderTool, OutputFormatFollowsTheInputUnlessToldOtherwise)
{
    const auto in = sine (1, 44100, 0.3, 220, -6);
    struct Row
    {
        int inBits;
        std::vector<std::string> options;
        const char* name;
        int bits;
        bool isFloat;
    };
    // clang-format off
    const Row rows[] = {
        { 32, {}, "f.wav", 32, true },       { 24, {}, "i24.wav", 24, false },  { 16, {}, "i16.wav", 16, false },
        { 8, {}, "i8.wav", 16, false },      { 16, {}, "i16.flac", 16, false }, { 24, {}, "i24.aiff", 24, false },
        { 32, {}, "f.flac", 24, false },     { 32, { "--bits", "16" }, "b16.wav", 16, false },
        { 16, { "--bits", "24" }, "b24.wav", 24, false }, { 16, { "--bits", "32f" }, "b32.wav", 32, true },
        { 24, { "--float" }, "float.wav", 32, true },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.inBits) + " bits -> " + row.name);
        writeAudio (file ("in.wav"), in, 44100, row.inBits);
        std::vector<std::string> args { "--set", "bypass=on", "--overwrite", "in.wav", row.name };
        args.insert (args.begin(), row.options.begin(), row.options.end());
        auto r = render (args);
        ASSERT_EQ (r.code, 0) << r.err;
        const auto out = readAudio (file (row.name));
        ASSERT_TRUE (out.ok);
        EXPECT_EQ (out.bits, row.bits);
        EXPECT_EQ (out.isFloat, row.isFloat);
        EXPECT_EQ (out.rate, 44100.0);
        ASSERT_EQ (out.samples.getNumChannels(), 1);
        ASSERT_GE (out.samples.getNumSamples(), in.getNumSamples());
        const auto source = readAudio (file ("in.wav"));
        float worst = 0;
        for (int i = 0; i < in.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (out.samples.getSample (0, i) - source.samples.getSample (0, i)));
        // Bypassed, the input comes back as it was, within one step of the narrower format.
        const int narrower = std::min (row.isFloat ? 32 : row.bits, row.inBits == 32 ? 32 : row.inBits);
        EXPECT_LE (worst, narrower == 32 ? 0.0f : 1.01f / (float) (1 << (narrower - 1))) << worst;
        EXPECT_NE (r.out.find (row.isFloat ? "32-bit float" : std::to_string (row.bits) + "-bit"), std::string::npos)
            << r.out;
    }
}

// Integrated loudness with both gates, on tones whose loudness is known: a 997 Hz sine reads its
// own level in LUFS when it is on both channels of a stereo file, and 3 dB less in mono. Every
// file ends in a second of silence, so the plug-in's tail adds nothing but silent blocks to the
// output, and input and output must read alike.
TEST_F (RenderTool, SummaryGivesGatedLoudnessPeakAndSpeed)
{
    struct Row
    {
        const char* name;
        juce::AudioBuffer<float> audio;
        double rate, loudness, peak;
    };
    const double r48 = 48000, r44 = 44100;
    auto power = [] (double db) { return std::pow (10.0, db / 10.0); };
    // Of the 400 ms blocks every 100 ms, the last three that reach into a following silence hold
    // 3/4, 1/2 and 1/4 of the tone; they stay above both gates. So n tenths of a second of tone
    // give n - 3 full blocks and 1.5 blocks' worth more, over n blocks.
    auto edges = [&] (double db, int tenths) { return db + 10 * std::log10 ((tenths - 1.5) / tenths); };
    auto then = [] (juce::AudioBuffer<float> a, const juce::AudioBuffer<float>& b) { return joined (a, b); };
    auto quiet = [] (int channels, double rate, double seconds) { return sine (channels, rate, seconds, 997, -1000); };

    std::vector<Row> rows;
    rows.push_back (
        { "stereo -23 dBFS", then (sine (2, r48, 10, 997, -23), quiet (2, r48, 1)), r48, edges (-23, 100), -23 });
    rows.push_back ({ "stereo -23 dBFS at 44.1 kHz", then (sine (2, r44, 10, 997, -23), quiet (2, r44, 1)), r44,
                      edges (-23, 100), -23 });
    rows.push_back (
        { "mono -20 dBFS", then (sine (1, r48, 10, 997, -20), quiet (1, r48, 1)), r48, edges (-23, 100), -20 });
    // Silence lies below the absolute gate and does not pull the figure down.
    rows.push_back (
        { "tone then silence", then (sine (2, r48, 5, 997, -23), quiet (2, r48, 6)), r48, edges (-23, 50), -23 });
    // A part 27 dB quieter falls below the relative gate (without it the figure would be about -26).
    rows.push_back ({ "tone then quiet tone",
                      then (then (sine (2, r48, 5, 997, -23), sine (2, r48, 5, 997, -50)), quiet (2, r48, 1)), r48,
                      edges (-23, 50), -23 });
    // Two parts 4 dB apart both pass: 48.5 blocks' worth of the first (the three blocks across
    // the change hold 1.5 of each), 50 of the second, over 100 blocks.
    rows.push_back ({ "two levels",
                      then (then (sine (2, r48, 5, 997, -20), sine (2, r48, 5, 997, -24)), quiet (2, r48, 1)), r48,
                      10 * std::log10 ((48.5 * power (-20) + 50 * power (-24)) / 100), -20 });
    juce::AudioBuffer<float> silence (2, 2 * 48000);
    silence.clear();
    rows.push_back ({ "silence", silence, r48, -INFINITY, -INFINITY });

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        writeAudio (file ("tone.wav"), row.audio, row.rate);
        auto r = render ({ "--set", "bypass=on", "--overwrite", "tone.wav", "out.wav" });
        ASSERT_EQ (r.code, 0) << r.err;
        EXPECT_EQ (r.err, ""); // no progress bar when stderr is not a terminal
        for (auto* line : { "input", "output" })
        {
            SCOPED_TRACE (line);
            const double loudness = figure (r.out, line, "loudness");
            const double peak = figure (r.out, line, "peak");
            if (std::isinf (row.loudness))
            {
                EXPECT_TRUE (std::isinf (loudness) && loudness < 0) << loudness;
                EXPECT_TRUE (std::isinf (peak) && peak < 0) << peak;
            }
            else
            {
                EXPECT_NEAR (loudness, row.loudness, 0.06);
                EXPECT_NEAR (peak, row.peak, 0.06);
            }
        }
        EXPECT_NE (r.out.find ("x real time"), std::string::npos) << r.out;
        EXPECT_NE (r.out.find ("latency "), std::string::npos) << r.out;
    }
}

// The parameter values the plug-in holds after the settings, read back through the host.
TEST_F (RenderTool, SettingsApplyInCommandLineOrderAsTheEditorWould)
{
    file ("some.hvrn")
        .replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Halvrin>\r\n"
                          "  <PARAM id=\"amountA\" value=\"33.0\"/>\r\n  <PARAM id=\"modeB\" value=\"4.0\"/>\r\n"
                          "  <PARAM id=\"enableB\" value=\"1.0\"/>\r\n  <PARAM id=\"input\" value=\"-6.0\"/>\r\n"
                          "  <PARAM id=\"ceiling\" value=\"-0.3000000119\"/>\r\n"
                          "  <PARAM id=\"notAParameter\" value=\"1.0\"/>\r\n</Halvrin>\r\n");
    struct Row
    {
        std::vector<std::string> args;
        std::map<std::string, std::string> expected; // everything else keeps its default
    };
    const std::map<std::string, std::string> kickBody {
        { "modeA", "Warm" }, { "amountA", "57.0" }, { "lowA", "68.0" }, { "highA", "1900" }, { "wetA", "-5.0" }
    };
    // clang-format off
    const std::map<std::string, std::string> wideGrit {
        { "modeA", "Warm" }, { "amountA", "51.0" }, { "lowA", "87.0" }, { "highA", "2000" }, { "wetA", "-6.0" },
        { "widthA", "65.0" }, { "enableB", "On" }, { "modeB", "Grit" }, { "amountB", "54.0" }, { "lowB", "365.0" },
        { "highB", "9400" }, { "wetB", "-10.0" }, { "widthB", "155.0" }, { "dip", "-3.0" }, { "clip", "On" },
        { "ceiling", "-1.0" } };
    auto merged = [] (std::map<std::string, std::string> a, const std::map<std::string, std::string>& b)
    {
        for (auto& [k, v] : b)
            a[k] = v;
        return a;
    };
    // clang-format on
    // clang-format off
    const Row rows[] = {
        { {}, {} },
        { { "--preset", "Kick body" }, kickBody },
        { { "--preset", "kick BODY" }, kickBody },
        { { "--preset", "Initial", "--set", "amountA=70" }, { { "amountA", "70.0" } } },
        // A preset resets what came before it, except the gain staging and global switches.
        { { "--set", "amountA=70", "--set", "input=6", "--set", "match=off", "--set", "bypass=on", "--set", "output=-3",
            "--preset", "Initial" },
          { { "input", "6.0" }, { "match", "Off" }, { "bypass", "On" }, { "output", "-3.0" } } },
        { { "--preset", "808 growl", "--preset", "Attack" },
          { { "modeA", "Grit" }, { "amountA", "53.0" }, { "lowA", "400.0" }, { "highA", "11500" }, { "wetA", "-12.0" } } },
        { { "--preset", "808 growl" },
          { { "modeA", "Octave" }, { "amountA", "46.0" }, { "lowA", "32.0" }, { "highA", "2200" }, { "wetA", "-10.0" },
            { "enableB", "On" }, { "modeB", "Grit" }, { "amountB", "50.0" }, { "lowB", "240.0" }, { "highB", "7200" },
            { "wetB", "-14.0" } } },
        { { "--preset", "Wide grit" }, wideGrit },
        { { "--preset", "Wide grit", "--preset", "Feather" },
          { { "modeA", "Smooth" }, { "amountA", "26.0" }, { "lowA", "110.0" }, { "highA", "4700" }, { "wetA", "-10.0" } } },
        { { "--preset", "Mono bass" },
          { { "modeA", "Smooth" }, { "amountA", "48.0" }, { "lowA", "50.0" }, { "highA", "2100" }, { "wetA", "-4.0" },
            { "widthA", "0.0" }, { "enableB", "On" }, { "modeB", "Octave" }, { "amountB", "38.0" }, { "lowB", "73.0" },
            { "highB", "3000" }, { "wetB", "-12.0" }, { "widthB", "0.0" }, { "dip", "-1.0" } } },
        { { "--preset", "Wide grit", "--set", "clip=off", "--set", "ceiling=-12" },
          merged (wideGrit, { { "clip", "Off" }, { "ceiling", "-12.0" } }) },
        // Values in the parameters' own units, at the ends of their ranges, names in any case.
        { { "--set", "modeA=fold", "--set", "monitor=solo b", "--set", "enableB=1", "--set", "clip=on",
            "--set", "wetB=-60", "--set", "highA=20000", "--set", "lowA=20", "--set", "dip=-12", "--set", "modeB=0",
            "--set", "input=+24" },
          { { "modeA", "Fold" }, { "monitor", "Solo B" }, { "enableB", "On" }, { "clip", "On" }, { "wetB", "-60.0" },
            { "highA", "20000" }, { "lowA", "20.0" }, { "dip", "-12.0" }, { "modeB", "Smooth" }, { "input", "24.0" } } },
        { { "--set", "lowB=123.4", "--set", "lowB=77.7" }, { { "lowB", "77.7" } } },
        // The quality by --set or its shorthand; a preset puts it back to Standard, the sound
        // the presets were made in.
        { { "--set", "quality=High" }, { { "quality", "High" } } },
        { { "--quality", "ultra" }, { { "quality", "Ultra" } } },
        { { "--quality", "Ultra", "--preset", "Kick body" }, kickBody },
        { { "--preset", "Kick body", "--preset-file", "some.hvrn" },
          { { "modeA", "Warm" }, { "amountA", "33.0" }, { "lowA", "68.0" }, { "highA", "1900" }, { "wetA", "-5.0" },
            { "modeB", "Fold" }, { "enableB", "On" }, { "input", "-6.0" } } },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        auto args = row.args;
        SCOPED_TRACE (juce::StringArray ([&] {
                          juce::StringArray a;
                          for (auto& s : args)
                              a.add (s);
                          return a;
                      }())
                          .joinIntoString (" ")
                          .toStdString());
        args.push_back ("--print-parameters");
        auto r = render (args);
        ASSERT_EQ (r.code, 0) << r.err;
        const auto all = lines (r.out);
        ASSERT_EQ (all.size(), (size_t) params::count) << r.out;
        const auto texts = parameterTexts (r);
        for (int i = 0; i < params::count; ++i)
        {
            EXPECT_TRUE (juce::String (all[(size_t) i]).startsWith (juce::String (params::ids[i]) + "\t"))
                << all[(size_t) i];
            const auto expected =
                row.expected.count (params::ids[i]) ? row.expected.at (params::ids[i]) : std::string (defaultTexts[i]);
            EXPECT_EQ (texts.at (params::ids[i]), expected) << params::ids[i];
        }
    }
}

// The summary names the quality that rendered, and the latency it compensated is that quality's:
// the rendered file lines up with its input in every quality.
TEST_F (RenderTool, SummaryNamesTheQualityAndItsLatencyIsCompensated)
{
    writeAudio (file ("in.wav"), sine (2, 48000, 0.5, 220, -12), 48000);
    struct Row
    {
        std::vector<std::string> args;
        const char* line;
    };
    // clang-format off
    const Row rows[] = {
        { {}, "quality  Standard (4x oversampling)" },
        { { "--quality", "High" }, "quality  High (8x oversampling)" },
        { { "--set", "quality=Ultra" }, "quality  Ultra (16x oversampling)" },
    };
    // clang-format on
    std::vector<std::vector<float>> outputs;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.line);
        auto args = row.args;
        for (const char* a :
             { "--set", "amountA=0", "--set", "enableB=off", "--set", "match=off", "--overwrite", "in.wav", "out.wav" })
            args.push_back (a);
        const auto r = render (args);
        ASSERT_EQ (r.code, 0) << r.err;
        EXPECT_NE (r.out.find (row.line), std::string::npos) << r.out;
        const auto out = readAudio (file ("out.wav"));
        ASSERT_TRUE (out.ok);
        outputs.emplace_back (out.samples.getReadPointer (0),
                              out.samples.getReadPointer (0) + out.samples.getNumSamples());
    }
    for (size_t k = 1; k < outputs.size(); ++k)
    {
        ASSERT_EQ (outputs[k].size(), outputs[0].size());
        for (size_t i = 0; i < outputs[0].size(); ++i)
            ASSERT_EQ (outputs[k][i], outputs[0][i]) << "sample " << i;
    }
}

TEST_F (RenderTool, PlotIsAPngInTheEditorsColours)
{
    writeAudio (file ("in.wav"), joined (sine (2, 48000, 1.0, 55, -6), sine (2, 48000, 0.5, 2000, -20)), 48000);
    auto r = render ({ "--preset", "Kick body", "--plot", "plot.png", "in.wav", "out.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (file ("out.wav").existsAsFile());

    juce::FileInputStream stream (file ("plot.png"));
    ASSERT_TRUE (stream.openedOk());
    EXPECT_NE (dynamic_cast<juce::PNGImageFormat*> (juce::ImageFileFormat::findImageFormatForStream (stream)), nullptr);
    stream.setPosition (0);
    const auto image = juce::ImageFileFormat::loadFrom (file ("plot.png"));
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 1200);
    EXPECT_EQ (image.getHeight(), 760);
    EXPECT_EQ (image.getPixelAt (4, 4), background);
    EXPECT_EQ (image.getPixelAt (600, 50), background); // between the two panels' tops
    int output = 0, input = 0, panels = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            output += p == accentA;
            input += p == muted;
            panels += p == panel;
        }
    // The output's traces and curve, the input's labels and curve, and two panels' worth of ground.
    EXPECT_GT (output, 2000);
    EXPECT_GT (input, 500);
    EXPECT_GT (panels, 100000);
}

TEST_F (RenderTool, DemoInputIsAFourBarKickAndBassLoop)
{
    auto r = render ({ "--demo-input", "demo.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    const auto demo = readAudio (file ("demo.wav"));
    ASSERT_TRUE (demo.ok);
    EXPECT_EQ (demo.rate, 48000.0);
    EXPECT_EQ (demo.bits, 24);
    ASSERT_EQ (demo.samples.getNumChannels(), 2);
    ASSERT_EQ (demo.samples.getNumSamples(), 8 * 48000);
    const float peak =
        std::max (demo.samples.getMagnitude (0, 0, 8 * 48000), demo.samples.getMagnitude (1, 0, 8 * 48000));
    EXPECT_NEAR (juce::Decibels::gainToDecibels (peak), -3.0f, 0.05f);
    // A kick on each of the sixteen beats: loud within 20 ms of the beat.
    for (int beat = 0; beat < 16; ++beat)
        EXPECT_GT (demo.samples.getMagnitude (0, beat * 24000, 960), 0.4f) << "beat " << beat;
    // Bass between the kicks, on the off-beats.
    for (int beat = 0; beat < 16; ++beat)
        EXPECT_GT (demo.samples.getRMSLevel (1, beat * 24000 + 13000, 4800), 0.04f) << "off-beat " << beat;

    auto again = render ({ "--demo-input", "again.wav" });
    ASSERT_EQ (again.code, 0);
    EXPECT_TRUE (file ("again.wav").hasIdenticalContentTo (file ("demo.wav")));

    // It renders like any other file.
    auto rendered = render ({ "--preset", "Kick body", "demo.wav", "out.wav" });
    ASSERT_EQ (rendered.code, 0) << rendered.err;
    EXPECT_NE (rendered.out.find ("settings preset Kick body"), std::string::npos) << rendered.out;
}

namespace
{
// Every file and folder under `folder` with its content, links as their targets.
std::map<std::string, std::string> snapshot (const juce::File& folder)
{
    std::map<std::string, std::string> all;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
    {
        const auto f = entry.getFile();
        const auto name = f.getRelativePathFrom (folder).toStdString();
        if (f.isSymbolicLink())
            all[name] = "link to " + f.getLinkedTarget().getFullPathName().toStdString();
        else if (f.isDirectory())
            all[name] = "folder";
        else
        {
            juce::MemoryBlock data;
            f.loadFileAsData (data);
            all[name] = data.toString().toStdString() + "#" + std::to_string (data.getSize());
        }
    }
    return all;
}

void writeBytes (const juce::File& file, const std::string& bytes)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    out.write (bytes.data(), bytes.size());
}

// A WAV header for the given format tag and depth, claiming `frames` frames, with `held` bytes
// of data after it.
std::string wavHeader (int tag, int channels, int rate, int bits, uint32_t frames, size_t held)
{
    const int align = channels * bits / 8;
    const uint32_t size = frames * (uint32_t) align;
    return "RIFF" + le (36 + size, 4) + "WAVEfmt " + le (16, 4) + le ((uint32_t) tag, 2) + le ((uint32_t) channels, 2)
        + le ((uint32_t) rate, 4) + le ((uint32_t) (rate * align), 4) + le ((uint32_t) align, 2)
        + le ((uint32_t) bits, 2) + "data" + le (size, 4) + std::string (held, '\0');
}

// A single kick drum every half second: a sine falling from 200 to 50 Hz, decaying.
juce::AudioBuffer<float> kicks (double rate, double seconds)
{
    juce::AudioBuffer<float> b (2, (int) std::lround (seconds * rate));
    for (int i = 0; i < b.getNumSamples(); ++i)
    {
        const double t = std::fmod (i / rate, 0.5);
        const double phase = 2 * juce::MathConstants<double>::pi * (50 * t + 5 * (1 - std::exp (-30 * t)));
        const float v = (float) (0.7 * std::sin (phase) * std::exp (-8 * t));
        b.setSample (0, i, v);
        b.setSample (1, i, v);
    }
    return b;
}

// Mean power of both channels over [from, from + length) seconds.
double power (const juce::AudioBuffer<float>& b, double rate, double from, double length)
{
    const int first = (int) std::lround (from * rate), n = (int) std::lround (length * rate);
    double sum = 0;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = first; i < first + n; ++i)
            sum += (double) b.getSample (c, i) * b.getSample (c, i);
    return sum / n;
}

// The file's sample values, for comparing renders whatever their headers.
bool sameSamples (const juce::File& a, const juce::File& b)
{
    const auto x = readAudio (a), y = readAudio (b);
    if (! x.ok || ! y.ok || x.samples.getNumChannels() != y.samples.getNumChannels()
        || x.samples.getNumSamples() != y.samples.getNumSamples())
        return false;
    for (int c = 0; c < x.samples.getNumChannels(); ++c)
        if (std::memcmp (x.samples.getReadPointer (c), y.samples.getReadPointer (c),
                         sizeof (float) * (size_t) x.samples.getNumSamples())
            != 0)
            return false;
    return true;
}
} // namespace

// Every refusal happens before anything is rendered: one line, a non-zero exit, and the folder
// exactly as it was, existing files byte for byte.
TEST_F (RenderTool, UnsafePathsAreRefusedUpFrontAndNothingChanges)
{
    writeAudio (file ("in.wav"), sine (2, 48000, 0.2, 100, -12), 48000);
    file ("keep.wav").replaceWithText ("previous render");
    ASSERT_TRUE (file ("sub").createDirectory());
    ASSERT_TRUE (file ("empty.wav").createDirectory());
    ASSERT_TRUE (file ("full.png").getChildFile ("inside.txt").create());
    ASSERT_TRUE (file ("in.wav").createSymbolicLink (file ("link.wav"), false));
    writeAudio (file ("a/x.wav"), sine (1, 48000, 0.1, 100, -12), 48000);
    writeAudio (file ("b/x.wav"), sine (1, 48000, 0.1, 100, -12), 48000);
    writeAudio (file ("c/a/x.wav"), sine (1, 48000, 0.1, 100, -12), 48000);
    ASSERT_TRUE (file ("done/in.wav").create());
    ASSERT_TRUE (file ("deep/in.wav").createDirectory());

    struct Row
    {
        std::vector<std::string> args;
        const char* message;
    };
    // clang-format off
    const Row rows[] = {
        { { "--plot", "out.wav", "in.wav", "out.wav" }, "must end in .png" },
        { { "--plot", "in.wav", "in.wav", "o.wav" }, "must end in .png" },
        { { "--plot", "p.jpg", "in.wav", "o.wav" }, "must end in .png" },
        { { "in.wav", "in.wav" }, "is the input" },
        { { "in.wav", "sub/../in.wav" }, "is the input" },
        { { "--overwrite", "in.wav", "link.wav" }, "is the input" },
        { { "in.wav", "keep.wav" }, "keep.wav exists; --overwrite replaces it" },
        { { "in.wav", "empty.wav" }, "is an existing folder" },
        { { "--overwrite", "in.wav", "empty.wav" }, "is an existing folder" },
        { { "--plot", "full.png", "in.wav", "o.wav" }, "is an existing folder" },
        { { "--plot", "sub/p.png", "--report", "sub/../sub/p.png", "in.wav", "o.wav" }, "another output" },
        { { "--report", "in.wav", "in.wav", "o.wav" }, "is the input" },
        { { "--report", "keep.wav", "in.wav", "o.wav" }, "keep.wav exists" },
        { { "a", "c/a", "-o", "out" }, "another output" }, // two folders of one name
        { { "in.wav", "-o", "." }, "is the input" },
        { { "in.wav", "-o", "sub/.." }, "is the input" },
        { { "in.wav", "-o", "done" }, "in.wav exists; --overwrite replaces it" },
        { { "--overwrite", "in.wav", "-o", "deep" }, "is an existing folder" },
        { { "in.wav", "-o", "keep.wav" }, "is a file, not a folder" },
        { { "in.wav", "missing.wav", "-o", "out" }, "no such file or folder" },
        { { "sub", "-o", "out" }, "no .wav, .aif, .aiff or .flac files in" },
        { { "--plot", "p.png", "a", "-o", "out" }, "--plot draws one file" },
        { { "-o", "out" }, "needs at least one input" },
        { { "--jobs", "0", "a", "-o", "out" }, "--jobs needs a whole number" },
        { { "--bits", "32", "in.wav", "o.wav" }, "--bits needs 16, 24 or 32f" },
    };
    // clang-format on
    const auto before = snapshot (folder);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (argsText (row.args));
        auto r = render (row.args);
        EXPECT_NE (r.code, 0);
        const auto errLines = lines (r.err);
        ASSERT_EQ (errLines.size(), 1u) << r.err;
        EXPECT_TRUE (juce::String (errLines[0]).startsWith ("halvrin-render: ")) << errLines[0];
        EXPECT_NE (errLines[0].find (row.message), std::string::npos) << errLines[0];
        EXPECT_EQ (r.out, "");
        EXPECT_EQ (snapshot (folder), before);
    }

    // With --overwrite an existing file is replaced, in one step, leaving nothing beside it.
    auto r = render ({ "--overwrite", "in.wav", "keep.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (readAudio (file ("keep.wav")).ok);
    auto after = snapshot (folder);
    EXPECT_EQ (after.size(), before.size());
    after.erase ("keep.wav");
    auto expected = before;
    expected.erase ("keep.wav");
    EXPECT_EQ (after, expected);
}

// Inputs the renderer cannot take are named for what they are; nothing is written.
TEST_F (RenderTool, InputErrorsSayWhatWasFound)
{
    writeBytes (file ("double.wav"), wavHeader (3, 2, 48000, 64, 100, 1600));
    // AIFC with mu-law compression: COMM carries the compression type after the rate.
    const std::string rate44 = std::string ("\x40\x0e\xac\x44", 4) + std::string (6, '\0');
    const std::string comm =
        "COMM" + be (24, 4) + be (1, 2) + be (100, 4) + be (16, 2) + rate44 + "ulaw" + std::string (2, '\0');
    const std::string ssnd = "SSND" + be (8 + 200, 4) + be (0, 4) + be (0, 4) + std::string (200, '\0');
    writeBytes (file ("law.aifc"), "FORM" + be ((uint32_t) (4 + comm.size() + ssnd.size()), 4) + "AIFC" + comm + ssnd);
    writeBytes (file ("law.aif"), "FORM" + be ((uint32_t) (4 + comm.size() + ssnd.size()), 4) + "AIFC" + comm + ssnd);
    {
        juce::FlacAudioFormat flac;
        const auto audio = sine (2, 48000, 0.1, 100, -12);
        std::unique_ptr<juce::AudioFormatWriter> w (
            flac.createWriterFor (new juce::FileOutputStream (file ("flac.wav")), 48000, 2, 16, {}, 0));
        ASSERT_NE (w, nullptr);
        w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    {
        // A FLAC file cut short: its header still claims the whole second.
        juce::FlacAudioFormat flac;
        const auto audio = kicks (48000, 1.0);
        std::unique_ptr<juce::AudioFormatWriter> w (
            flac.createWriterFor (new juce::FileOutputStream (file ("whole.flac")), 48000, 2, 24, {}, 0));
        ASSERT_NE (w, nullptr);
        w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    juce::MemoryBlock whole;
    ASSERT_TRUE (file ("whole.flac").loadFileAsData (whole));
    ASSERT_TRUE (file ("cut.flac").replaceWithData (whole.getData(), whole.getSize() / 2));
    file ("whole.flac").deleteFile();
    writeBytes (file ("short.wav"), wavHeader (1, 2, 48000, 16, 3 * 48000, 0));
    writeAudio (file ("slow.wav"), sine (1, 900, 1, 100, -12), 900, 16);
    writeBytes (file ("alaw.wav"), wavHeader (6, 1, 8000, 8, 100, 100));
    file ("text.wav").replaceWithText ("this is not audio\n");
    writeBytes (file ("empty.wav"), "");
    writeAudio (file ("good.wav"), sine (1, 48000, 0.1, 100, -12), 48000);
    ASSERT_TRUE (file ("good.wav").copyFileTo (file ("good.mp3")));
    ASSERT_TRUE (file ("folder.wav").createDirectory());

    struct Row
    {
        const char* input;
        const char* message;
    };
    // clang-format off
    const Row rows[] = {
        { "missing.wav", "no such file" },
        { "double.wav", "64-bit float WAV is not supported" },
        { "law.aif", "AIFC compression 'ulaw' is not supported" },
        { "flac.wav", "holds FLAC data but is named .wav" },
        { "short.wav", "truncated, the header claims 3.000 s but the file holds 0.000 s (--allow-truncated" },
        { "cut.flac", "truncated, the header claims 1.000 s but the file holds 0." },
        { "slow.wav", "unsupported sample rate of 900 Hz (supported: 1000 to 768000 Hz)" },
        { "alaw.wav", "compression format 0x0006 is not supported" },
        { "text.wav", "not a WAV, AIFF or FLAC file" },
        { "empty.wav", "the file is empty" },
        { "good.mp3", "holds WAV data but its name does not end in" },
        { "folder.wav", "is a folder, not an audio file" },
    };
    // clang-format on
    const auto before = snapshot (folder);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.input);
        auto r = render ({ row.input, "out.wav" });
        EXPECT_NE (r.code, 0);
        const auto errLines = lines (r.err);
        ASSERT_EQ (errLines.size(), 1u) << r.err;
        EXPECT_NE (errLines[0].find (row.message), std::string::npos) << errLines[0];
        EXPECT_EQ (snapshot (folder), before);
    }

    // A truncated file renders what it holds when asked to, with a warning.
    const int held = 4800; // 0.1 s of stereo 16-bit
    writeBytes (file ("cut.wav"), wavHeader (1, 2, 48000, 16, 3 * 48000, (size_t) held * 4));
    auto r = render ({ "--allow-truncated", "--set", "bypass=on", "cut.wav", "cut-out.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_NE (r.err.find ("warning: "), std::string::npos) << r.err;
    EXPECT_NE (r.err.find ("is truncated: the header claims 3.000 s, rendered the 0.100 s it holds"), std::string::npos)
        << r.err;
    const auto cut = readAudio (file ("cut-out.wav"));
    ASSERT_TRUE (cut.ok);
    EXPECT_EQ (cut.samples.getNumSamples(), held + 12000);

    // Non-finite input samples are counted, and the peak is that of the finite ones.
    auto audio = sine (2, 48000, 1, 100, -6);
    audio.setSample (0, 100, NAN);
    audio.setSample (1, 2000, NAN);
    audio.setSample (0, 3000, INFINITY);
    audio.setSample (1, 30000, -INFINITY);
    audio.setSample (0, 40000, NAN);
    writeAudio (file ("bad.wav"), audio, 48000);
    r = render ({ "bad.wav", "bad-out.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_NE (r.out.find ("5 non-finite samples; peak of the finite ones"), std::string::npos) << r.out;
    EXPECT_NEAR (figure (r.out, "input", "peak"), -6.0, 0.05);
}

// A folder tree in mixed formats with one broken file: the outputs mirror the tree, the broken
// file is reported while the others complete, the exit status says something failed, the
// report parses, and the number of workers changes no byte of any output.
TEST_F (RenderTool, BatchRendersATreeTheSameWithAnyNumberOfWorkers)
{
    writeAudio (file ("kicks/a.wav"), kicks (48000, 1.5), 48000, 24);
    writeAudio (file ("kicks/deep/er/b.wav"), sine (1, 44100, 1.0, 60, -9), 44100, 16);
    {
        juce::FlacAudioFormat flac;
        ASSERT_TRUE (file ("kicks/deep").createDirectory());
        const auto audio = kicks (44100, 1.0);
        std::unique_ptr<juce::AudioFormatWriter> w (
            flac.createWriterFor (new juce::FileOutputStream (file ("kicks/deep/c.flac")), 44100, 2, 24, {}, 0));
        ASSERT_NE (w, nullptr);
        w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    {
        juce::AiffAudioFormat aiff;
        ASSERT_TRUE (file ("bass").createDirectory());
        const auto audio = sine (2, 96000, 0.5, 80, -6);
        std::unique_ptr<juce::AudioFormatWriter> w (
            aiff.createWriterFor (new juce::FileOutputStream (file ("bass/d.aiff")), 96000, 2, 16, {}, 0));
        ASSERT_NE (w, nullptr);
        w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    writeAudio (file ("e.wav"), sine (2, 48000, 0.7, 45, -3), 48000, 32);
    file ("kicks/broken.wav").replaceWithText ("not audio");
    file ("kicks/notes.txt").replaceWithText ("ignored");

    const std::vector<std::string> settings { "--preset", "808 growl", "--set", "clip=on" };
    auto batch = [&] (const std::string& jobs, const std::string& out) {
        auto args = settings;
        for (const auto& a :
             { std::string ("--jobs"), jobs, std::string ("--report"), out + ".json", std::string ("kicks"),
               std::string ("bass"), std::string ("e.wav"), std::string ("-o"), out })
            args.push_back (a);
        return render (args);
    };
    auto one = batch ("1", "out1");
    EXPECT_EQ (one.code, 1) << one.err;
    const auto errLines = lines (one.err);
    ASSERT_EQ (errLines.size(), 1u) << one.err;
    EXPECT_NE (errLines[0].find ("broken.wav"), std::string::npos) << errLines[0];

    // Two folders given: each is a top-level folder of the output.
    // clang-format off
    const std::map<std::string, std::pair<int, bool>> expected {
        { "kicks/a.wav", { 24, false } }, { "kicks/deep/er/b.wav", { 16, false } }, { "kicks/deep/c.flac", { 24, false } },
        { "bass/d.aiff", { 16, false } }, { "e.wav", { 32, true } } };
    std::set<std::string> written;
    for (const auto& entry : juce::RangedDirectoryIterator (file ("out1"), true, "*", juce::File::findFiles))
        written.insert (entry.getFile().getRelativePathFrom (file ("out1")).toStdString());
    std::set<std::string> names;
    for (auto& [name, format] : expected)
        names.insert (name);
    EXPECT_EQ (written, names); // no broken.wav, no notes.txt, no temporary files
    for (auto& [name, format] : expected)
    {
        SCOPED_TRACE (name);
        const auto a = readAudio (file ("out1").getChildFile (name));
        ASSERT_TRUE (a.ok);
        EXPECT_EQ (a.bits, format.first);
        EXPECT_EQ (a.isFloat, format.second);
    }

    // The summary: a row per file, the failure named, totals.
    for (const auto* name : { "kicks/a.wav", "kicks/deep/er/b.wav", "kicks/deep/c.flac", "bass/d.aiff", "e.wav", "kicks/broken.wav" })
        EXPECT_NE (one.out.find (name), std::string::npos) << name << "\n" << one.out;
    EXPECT_NE (one.out.find ("6 files, 5 rendered, 1 failed"), std::string::npos) << one.out;
    EXPECT_NE (one.out.find ("x real time"), std::string::npos) << one.out;

    // The report holds the same figures.
    const auto report = juce::JSON::parse (file ("out1.json"));
    ASSERT_TRUE (report.isObject()) << file ("out1.json").loadFileAsString();
    const auto* files = report["files"].getArray();
    ASSERT_NE (files, nullptr);
    ASSERT_EQ (files->size(), 6);
    int failed = 0;
    for (const auto& f : *files)
    {
        SCOPED_TRACE (f["name"].toString().toStdString());
        if (! (bool) f["ok"])
        {
            ++failed;
            EXPECT_TRUE (f["name"].toString() == "kicks/broken.wav");
            EXPECT_TRUE (f["error"].toString().contains ("not a WAV, AIFF or FLAC file"));
            continue;
        }
        EXPECT_GT ((double) f["seconds"], 0.4);
        EXPECT_LT ((double) f["outputLoudness"], 0.0);
        EXPECT_LT ((double) f["inputPeak"], 0.0);
        EXPECT_GE ((int) f["clippedSamples"], 0);
        // The output's figures in the report are those of the file written.
        const auto written = readAudio (juce::File (f["output"].toString()));
        ASSERT_TRUE (written.ok);
        float peak = 0;
        for (int c = 0; c < written.samples.getNumChannels(); ++c)
            peak = std::max (peak, written.samples.getMagnitude (c, 0, written.samples.getNumSamples()));
        EXPECT_NEAR ((double) f["outputPeak"], juce::Decibels::gainToDecibels ((double) peak, -1000.0), 0.01);
    }
    EXPECT_EQ (failed, 1);
    EXPECT_EQ ((int) report["totals"]["failed"], 1);
    EXPECT_EQ ((int) report["totals"]["files"], 6);

    auto four = batch ("4", "out4");
    EXPECT_EQ (four.code, 1);
    for (auto& [name, format] : expected)
        EXPECT_TRUE (file ("out4").getChildFile (name).hasIdenticalContentTo (file ("out1").getChildFile (name))) << name;

    // Rendering again needs --overwrite, and then gives the same bytes.
    auto again = batch ("3", "out4");
    EXPECT_NE (again.code, 0);
    EXPECT_NE (again.err.find ("exists; --overwrite replaces it"), std::string::npos) << again.err;
    auto args = settings;
    for (const auto* a : { "--overwrite", "--jobs", "2", "kicks", "bass", "e.wav", "-o", "out4" })
        args.push_back (a);
    again = render (args);
    EXPECT_EQ (again.code, 1);
    for (auto& [name, format] : expected)
        EXPECT_TRUE (file ("out4").getChildFile (name).hasIdenticalContentTo (file ("out1").getChildFile (name))) << name;
}

// An output folder inside the input folder: what was rendered there before is not taken for
// input the next time.
TEST_F (RenderTool, BatchLeavesItsOwnOutputFolderOut)
{
    writeAudio (file ("kicks/a.wav"), kicks (48000, 0.5), 48000, 24);
    writeAudio (file ("kicks/sub/b.wav"), kicks (48000, 0.5), 48000, 16);
    for (const auto* overwrite : { "--no-prime", "--overwrite" })
    {
        SCOPED_TRACE (overwrite);
        auto r = render ({ overwrite, "--jobs", "2", "kicks", "-o", "kicks/rendered" });
        ASSERT_EQ (r.code, 0) << r.err;
        EXPECT_NE (r.out.find ("2 files, 2 rendered, 0 failed"), std::string::npos) << r.out;
    }
    EXPECT_TRUE (file ("kicks/rendered/a.wav").existsAsFile());
    EXPECT_TRUE (file ("kicks/rendered/sub/b.wav").existsAsFile());
    EXPECT_FALSE (file ("kicks/rendered/rendered").exists());
}

// Priming: the output is matched from its first second on, on the demo loop and on a single
// kick repeated; unprimed, its first beat is not (a fresh instance's cut errs on the quiet side
// until its window holds more than the first attack).
TEST_F (RenderTool, PrimingMatchesTheFirstSecondToTheSteadyLoudness)
{
    ASSERT_EQ (render ({ "--demo-input", "loop.wav" }).code, 0);
    writeAudio (file ("kick.wav"), kicks (48000, 8), 48000);
    for (const auto* input : { "loop.wav", "kick.wav" })
    {
        SCOPED_TRACE (input);
        // Both signals repeat every two seconds: a window compares with the same windows later.
        auto offset = [&] (const std::vector<std::string>& extra, double length)
        {
            std::vector<std::string> args { "--preset", "Kick body", "--float", "--overwrite" };
            args.insert (args.end(), extra.begin(), extra.end());
            args.push_back (input);
            args.push_back ("out.wav");
            auto r = render (args);
            EXPECT_EQ (r.code, 0) << r.err;
            const auto out = readAudio (file ("out.wav"));
            double later = 0;
            for (int bar = 1; bar <= 3; ++bar)
                later += power (out.samples, out.rate, 2.0 * bar, length) / 3;
            return 10 * std::log10 (power (out.samples, out.rate, 0, length) / later);
        };
        EXPECT_NEAR (offset ({}, 1.0), 0.0, 0.5);
        EXPECT_NEAR (offset ({}, 0.25), 0.0, 0.5);
        // The measure sees what priming mends: a fresh instance's first beat, measured before
        // its window has heard more than that beat.
        EXPECT_GT (std::abs (offset ({ "--no-prime" }, 0.1) - offset ({}, 0.1)), 0.5);
    }
}

// --no-prime is a fresh instance's first playback, exactly: the same as a host that loads the
// module, sets the parameters and plays the file through.
TEST_F (RenderTool, UnprimedRenderIsAFreshInstancesFirstPlayback)
{
    const double rate = 44100;
    const int block = 256;
    const auto in = kicks (rate, 3);
    writeAudio (file ("in.wav"), in, rate);
    auto r = render ({ "--no-prime", "--set", "enableB=on", "--set", "amountA=80", "--block", std::to_string (block), "in.wav", "out.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    const auto tool = readAudio (file ("out.wav"));
    ASSERT_TRUE (tool.ok);
    EXPECT_TRUE (tool.isFloat);

    auto plugin = loadPlugin (rate, block);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, rate, block));
    auto* enable = host::parameter (*plugin, "enableB");
    auto* amount = host::parameter (*plugin, "amountA");
    ASSERT_TRUE (enable != nullptr && amount != nullptr);
    for (auto [p, v] : { std::pair { enable, 1.0f }, std::pair { amount, 0.8f } })
    {
        p->beginChangeGesture();
        p->setValueNotifyingHost (v);
        p->endChangeGesture();
    }
    host::settle();
    const int latency = plugin->getLatencySamples();
    const int length = in.getNumSamples() + (int) std::lround (plugin->getTailLengthSeconds() * rate);
    ASSERT_EQ (tool.samples.getNumSamples(), length);
    juce::AudioBuffer<float> buffer (2, block), out (2, length);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < length + latency; pos += block)
    {
        buffer.clear();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block && pos + i < in.getNumSamples(); ++i)
                buffer.setSample (c, i, in.getSample (c, pos + i));
        plugin->processBlock (buffer, midi);
        for (int i = 0; i < block; ++i)
            if (pos + i - latency >= 0 && pos + i - latency < length)
                for (int c = 0; c < 2; ++c)
                    out.setSample (c, pos + i - latency, buffer.getSample (c, i));
    }
    int mismatches = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            mismatches += out.getSample (c, i) != tool.samples.getSample (c, i);
    EXPECT_EQ (mismatches, 0);

    // Primed, the same settings start at the matched level instead.
    r = render ({ "--set", "enableB=on", "--set", "amountA=80", "--block", std::to_string (block), "in.wav", "primed.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_FALSE (sameSamples (file ("primed.wav"), file ("out.wav")));
    EXPECT_NE (r.out.find ("level matcher primed from the whole input"), std::string::npos) << r.out;
}

// Memory stays flat however long the file: a few minutes take no more than a few seconds do
// (whole files in memory would add about 140 MB here). The hour-long figure is in the README.
TEST_F (RenderTool, MemoryStaysFlatForLongFiles)
{
    auto peak = [&] (double seconds)
    {
        const auto name = "long" + std::to_string ((int) seconds) + ".wav";
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (new juce::FileOutputStream (file (name)), 48000, 2, 16, {}, 0));
            const auto chunk = sine (2, 48000, 10, 55, -12);
            for (double done = 0; done < seconds; done += 10)
                w->writeFromAudioSampleBuffer (chunk, 0, chunk.getNumSamples());
        }
        auto r = render ({ "--bits", "16", "--plot", name + ".png", name, "out-" + name });
        EXPECT_EQ (r.code, 0) << r.err;
        file (name).deleteFile();
        file ("out-" + name).deleteFile();
        return r.peakKilobytes;
    };
    // clang-format on
    // Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MB before reuse,
    // which would read as growth here; keep it small for this measurement.
    const juce::String asan (std::getenv ("ASAN_OPTIONS") != nullptr ? std::getenv ("ASAN_OPTIONS") : "");
    setenv ("ASAN_OPTIONS", (asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=1").toRawUTF8(), 1);
    const long small = peak (10), large = peak (180);
    if (asan.isEmpty())
        unsetenv ("ASAN_OPTIONS");
    else
        setenv ("ASAN_OPTIONS", asan.toRawUTF8(), 1);
    EXPECT_LT (large - small, 30 * 1024) << small << " kB for 10 s, " << large << " kB for 180 s";
}

// Samples beyond full scale are counted where an integer file clips them, with a hint, and
// listed in the batch summary; float output keeps them.
TEST_F (RenderTool, ClippedSamplesAreCountedAndNamed)
{
    auto audio = sine (2, 48000, 1, 100, -6);
    const int overs[] = { 10, 500, 9000, 20000, 30001, 47999 };
    for (int i : overs)
        audio.setSample (i % 2, i, i % 3 == 0 ? 1.5f : -1.25f);
    writeAudio (file ("hot.wav"), audio, 48000);
    writeAudio (file ("cool.wav"), sine (2, 48000, 1, 100, -6), 48000);

    auto r = render ({ "--set", "bypass=on", "--bits", "24", "hot.wav", "hot24.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_NE (r.out.find ("clipped 6 samples in the 24-bit file (peak +3.5 dBFS); "), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("--bits 32f keeps the overs"), std::string::npos) << r.out;
    r = render ({ "--set", "bypass=on", "hot.wav", "hot32.wav" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_EQ (r.out.find ("clipped"), std::string::npos) << r.out;
    EXPECT_EQ (readAudio (file ("hot32.wav")).samples.getSample (1, 30001), -1.25f);

    r = render ({ "--set", "bypass=on", "--bits", "16", "--report", "r.json", "hot.wav", "cool.wav", "-o", "out" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_NE (r.out.find ("clipped  hot.wav: clipped 6 samples in the 16-bit file"), std::string::npos) << r.out;
    EXPECT_EQ (r.out.find ("clipped  cool.wav"), std::string::npos) << r.out;
    const auto report = juce::JSON::parse (file ("r.json"));
    EXPECT_EQ ((int) report["totals"]["clippedFiles"], 1);
}

// Permission problems are named as such, up front. Root may read and write anything, so as
// root the tool runs as the unprivileged user "nobody".
TEST_F (RenderTool, PermissionProblemsAreNamed)
{
    std::vector<std::string> prefix;
    if (geteuid() == 0)
    {
        prefix = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
        // The build may sit where that user cannot reach it (under /root, say).
        std::vector<std::string> probe (prefix);
        probe.insert (probe.end(), { "/usr/bin/test", "-x", HALVRIN_RENDER_PATH });
        std::vector<char*> argv;
        for (auto& a : probe)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        pid_t pid = 0;
        int status = -1;
        if (posix_spawn (&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
            waitpid (pid, &status, 0);
        if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            GTEST_SKIP() << "the user nobody cannot run " << HALVRIN_RENDER_PATH;
    }
    writeAudio (file ("in.wav"), sine (2, 48000, 0.2, 100, -12), 48000, 16);
    ASSERT_TRUE (file ("in.wav").copyFileTo (file ("locked.wav")));
    ASSERT_EQ (chmod (file ("locked.wav").getFullPathName().toRawUTF8(), 0), 0);
    ASSERT_TRUE (file ("ro").createDirectory());
    ASSERT_EQ (chmod (file ("ro").getFullPathName().toRawUTF8(), 0555), 0);
    ASSERT_EQ (chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);

    struct Row
    {
        std::vector<std::string> args;
        const char* message;
    };
    // clang-format off
    const Row rows[] = {
        { { "locked.wav", "out.wav" }, "cannot read " },
        { { "in.wav", "ro/out.wav" }, "cannot write " },
        { { "in.wav", "-o", "ro/deeper" }, "cannot write " },
    };
    // clang-format on
    const auto before = snapshot (folder);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (argsText (row.args));
        auto args = row.args;
        args.insert (args.begin(), { "--plugin", bundlePath().toStdString() });
        auto r = run (args, folder, prefix);
        EXPECT_NE (r.code, 0);
        const auto errLines = lines (r.err);
        ASSERT_EQ (errLines.size(), 1u) << r.err;
        EXPECT_NE (errLines[0].find (row.message), std::string::npos) << errLines[0];
        EXPECT_NE (errLines[0].find ("permission denied"), std::string::npos) << errLines[0];
        EXPECT_EQ (snapshot (folder), before);
    }
    chmod (file ("ro").getFullPathName().toRawUTF8(), 0755);
    chmod (file ("locked.wav").getFullPathName().toRawUTF8(), 0644);
}
