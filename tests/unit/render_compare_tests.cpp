// halvrin-render against the processor itself: the same signal rendered through the built VST3
// module by the command-line tool, and processed here in-process by a `Halvrin` prepared with the
// same rate and block size and given the same settings, must agree sample for sample.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "editor/PresetTable.h"
#include "shell/Plugin.h"

namespace
{
juce::String bundle()
{
    return juce::File (HALVRIN_VST3_BINARY_DIR).getParentDirectory().getParentDirectory().getFullPathName();
}

struct Cli
{
    int code = -1;
    juce::String output;
};

Cli renderCli (juce::StringArray args)
{
    args.insert (0, HALVRIN_RENDER_PATH);
    args.insert (1, "--plugin");
    args.insert (2, bundle());
    // An in-process processor starts unprimed; so does the tool with --no-prime.
    args.insert (3, "--no-prime");
    juce::ChildProcess child;
    Cli r;
    if (! child.start (args))
        return r;
    r.output = child.readAllProcessOutput();
    child.waitForProcessToFinish (120000);
    r.code = (int) child.getExitCode();
    return r;
}

void writeFloatWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned) audio.getNumChannels(), 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    juce::AudioBuffer<float> b;
    if (reader == nullptr)
        return b;
    b.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&b, 0, (int) reader->lengthInSamples, 0, true, true);
    return b;
}

// Something a kick and bass part could be: falling sine bursts with a click, a saw an octave
// up, a quieter stretch and a little noise, with the channels not quite alike, so that drive,
// filters, width, level matching and the clip stage all have work to do.
juce::AudioBuffer<float> material (int channels, double rate, double seconds)
{
    juce::AudioBuffer<float> b (channels, (int) (seconds * rate));
    juce::Random noise (7);
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    for (int c = 0; c < channels; ++c)
    {
        double phase = 0, saw = 0;
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const double t = i / rate;
            const double inBeat = std::fmod (t, 0.4);
            phase += twoPi * (45.0 + 120.0 * std::exp (-inBeat / 0.03)) / rate;
            saw = std::fmod (saw + 98.0 * (1.0 + 0.004 * c) / rate, 1.0);
            const double kick = std::sin (phase) * std::exp (-inBeat / 0.2) + 0.3 * std::exp (-inBeat / 0.003);
            const double level = t > 0.6 * seconds ? 0.2 : 0.9;
            const double s = level * (0.7 * kick + 0.2 * (2 * saw - 1)) + 0.01 * (noise.nextDouble() - 0.5);
            b.setSample (c, i, (float) s);
        }
    }
    return b;
}

// Setting a parameter the way the editor does: the value converted by the parameter's own
// range, one gesture per change.
void set (Halvrin& h, const char* id, float value)
{
    auto* p = h.parameters.getParameter (id);
    ASSERT_NE (p, nullptr) << id;
    p->beginChangeGesture();
    p->setValueNotifyingHost (p->convertTo0to1 (value));
    p->endChangeGesture();
}

void preset (Halvrin& h, const char* name)
{
    int id = 0;
    for (int i = 0; i < presets::count; ++i)
        if (juce::String (presets::table[i].name) == name)
            id = i + 1;
    ASSERT_NE (id, 0) << name;
    presets::Step steps[64];
    const int n = presets::steps (id, steps);
    for (int k = 0; k < n; ++k)
    {
        auto* p = h.parameters.getParameter (params::ids[steps[k].index]);
        const float v = steps[k].toDefault ? p->getDefaultValue() : p->convertTo0to1 (steps[k].value);
        p->beginChangeGesture();
        p->setValueNotifyingHost (v);
        p->endChangeGesture();
    }
}

// What the renderer promises: the input, then silence for the tail and the latency, fed in
// whole blocks; the output read from the reported latency on, input length plus tail long.
juce::AudioBuffer<float> inProcess (const juce::AudioBuffer<float>& in, double rate, int block,
                                    const std::function<void (Halvrin&)>& settings)
{
    Halvrin h;
    const int channels = in.getNumChannels();
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    EXPECT_TRUE (h.setBusesLayout (layout));
    h.setRateAndBufferSizeDetails (rate, block);
    h.prepareToPlay (rate, block);
    settings (h);

    const int latency = h.getLatencySamples();
    const int length = in.getNumSamples() + (int) std::lround (h.getTailLengthSeconds() * rate);
    juce::AudioBuffer<float> out (channels, length), buffer (channels, block);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < length + latency; pos += block)
    {
        buffer.clear();
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < block && pos + i < in.getNumSamples(); ++i)
                buffer.setSample (c, i, in.getSample (c, pos + i));
        h.processBlock (buffer, midi);
        for (int i = 0; i < block; ++i)
            if (pos + i - latency >= 0 && pos + i - latency < length)
                for (int c = 0; c < channels; ++c)
                    out.setSample (c, pos + i - latency, buffer.getSample (c, i));
    }
    return out;
}

class RenderToolVersusProcessor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("halvrin-render-compare-" + juce::Uuid().toString());
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
};
} // namespace

TEST_F (RenderToolVersusProcessor, SameAudioSampleForSample)
{
    const auto presetFile = folder.getChildFile ("mine.hvrn");
    {
        // A preset file as the editor saves it, from an instance with some settings made.
        Halvrin source;
        set (source, "amountA", 81.3f);
        set (source, "modeA", 4);
        set (source, "enableB", 1);
        set (source, "modeB", 3);
        set (source, "lowB", 45);
        set (source, "widthB", 180);
        set (source, "input", 4.5f);
        set (source, "clip", 1);
        auto xml = source.parameters.copyState().createXml();
        ASSERT_TRUE (xml->writeTo (presetFile));
    }

    struct Row
    {
        const char* name;
        double rate;
        int channels, block;
        bool asFloat;
        juce::StringArray args;
        std::function<void (Halvrin&)> settings;
    };
    // clang-format off
    const Row rows[] = {
        { "Kick body, stereo 48 kHz", 48000, 2, 512, true, { "--preset", "Kick body" },
          [] (Halvrin& h) { preset (h, "Kick body"); } },
        { "values by hand, mono 44.1 kHz, odd block", 44100, 1, 333, true,
          { "--set", "amountA=70", "--set", "modeA=Fold", "--set", "enableB=on", "--set", "lowB=220.5",
            "--set", "dip=-3", "--set", "wetA=-2.5" },
          [] (Halvrin& h)
          {
              set (h, "amountA", 70);
              set (h, "modeA", 4);
              set (h, "enableB", 1);
              set (h, "lowB", 220.5f);
              set (h, "dip", -3);
              set (h, "wetA", -2.5f);
          } },
        { "Wide grit then gain staging, stereo 96 kHz, 24-bit", 96000, 2, 64, false,
          { "--preset", "Wide grit", "--set", "output=-3", "--set", "match=off" },
          [] (Halvrin& h)
          {
              preset (h, "Wide grit");
              set (h, "output", -3);
              set (h, "match", 0);
          } },
        { "808 growl soloing lane B, large blocks", 48000, 2, 2048, true,
          { "--preset", "808 growl", "--set", "monitor=Solo B", "--set", "widthB=30" },
          [] (Halvrin& h)
          {
              preset (h, "808 growl");
              set (h, "monitor", 2);
              set (h, "widthB", 30);
          } },
        { "preset file, restored as the editor loads it", 48000, 2, 480, true,
          { "--preset-file", presetFile.getFullPathName() },
          [&] (Halvrin& h)
          {
              auto xml = juce::parseXML (presetFile);
              h.parameters.replaceState (juce::ValueTree::fromXml (*xml));
          } },
    };
    // clang-format on

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto in = material (row.channels, row.rate, 1.2);
        const auto inFile = folder.getChildFile ("in.wav"), outFile = folder.getChildFile ("out.wav");
        writeFloatWav (inFile, in, row.rate);
        outFile.deleteFile();

        auto args = row.args;
        args.addArray ({ "--block", juce::String (row.block), inFile.getFullPathName(), outFile.getFullPathName() });
        if (row.asFloat)
            args.add ("--float");
        const auto cli = renderCli (args);
        ASSERT_EQ (cli.code, 0) << cli.output;

        const auto rendered = readWav (outFile);
        const auto expected = inProcess (in, row.rate, row.block, row.settings);
        ASSERT_EQ (rendered.getNumChannels(), row.channels);
        ASSERT_EQ (rendered.getNumSamples(), expected.getNumSamples());

        // Bit-exact in float, overs included; within the 24-bit step otherwise, where the file
        // cannot hold anything beyond full scale.
        const float tolerance = row.asFloat ? 0.0f : 1.5f / 8388608.0f;
        const float limit = row.asFloat ? INFINITY : 1.0f;
        float worst = 0;
        int worstAt = -1;
        for (int c = 0; c < row.channels; ++c)
            for (int i = 0; i < expected.getNumSamples(); ++i)
            {
                const float d =
                    std::abs (rendered.getSample (c, i) - juce::jlimit (-limit, limit, expected.getSample (c, i)));
                if (! (d <= worst))
                {
                    worst = d;
                    worstAt = i;
                }
            }
        EXPECT_LE (worst, tolerance) << "worst difference at sample " << worstAt;
        // The comparison means something only if the settings did something audible or the
        // signal came through at all.
        EXPECT_GT (expected.getMagnitude (0, 0, in.getNumSamples()), 0.05f);
    }
}

// The host's text route from parameter units to normalised values lands exactly where the
// parameter's own range puts them, for every preset step and for values typed by hand.
TEST_F (RenderToolVersusProcessor, SettingsReachTheSameNormalisedValues)
{
    struct Row
    {
        juce::StringArray args;
        std::function<void (Halvrin&)> settings;
    };
    std::vector<Row> rows;
    for (const auto& p : presets::table)
    {
        const char* name = p.name;
        rows.push_back ({ { "--preset", name }, [name] (Halvrin& h) { preset (h, name); } });
    }
    rows.push_back (
        { { "--set", "lowA=68.3",        "--set", "highA=1234", "--set", "wetA=-12.5",  "--set", "ceiling=-0.3",
            "--set", "dry=-59.9",        "--set", "widthB=0.1", "--set", "output=11.9", "--set", "modeB=Octave",
            "--set", "monitor=Wet only", "--set", "clip=on",    "--set", "bypass=on" },
          [] (Halvrin& h) {
              set (h, "lowA", 68.3f);
              set (h, "highA", 1234);
              set (h, "wetA", -12.5f);
              set (h, "ceiling", -0.3f);
              set (h, "dry", -59.9f);
              set (h, "widthB", 0.1f);
              set (h, "output", 11.9f);
              set (h, "modeB", 3);
              set (h, "monitor", 3);
              set (h, "clip", 1);
              set (h, "bypass", 1);
          } });

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.args.joinIntoString (" ").toStdString());
        auto args = row.args;
        args.add ("--print-parameters");
        const auto cli = renderCli (args);
        ASSERT_EQ (cli.code, 0) << cli.output;

        Halvrin h;
        row.settings (h);
        const auto lines = juce::StringArray::fromLines (cli.output.trim());
        ASSERT_EQ (lines.size(), params::count) << cli.output;
        for (int i = 0; i < params::count; ++i)
        {
            juce::StringArray parts;
            parts.addTokens (lines[i], "\t", "");
            ASSERT_EQ (parts.size(), 3) << lines[i];
            EXPECT_EQ (parts[0], params::ids[i]);
            const float viaHost = std::strtof (parts[1].toRawUTF8(), nullptr);
            EXPECT_EQ (viaHost, h.parameters.getParameter (params::ids[i])->getValue()) << params::ids[i];
        }
    }
}
