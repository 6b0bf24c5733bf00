// halvrin-render on real sample packs: reused instances, block sizes, resuming, loudness over the
// same span, clipping advice, output trees that do not collide, and the smaller options. The
// executable is run as a user runs it, against the built bundle.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "HostFixture.h"
#include "RenderSupport.h"

extern char** environ;

namespace
{
// A running halvrin-render: stdout and stderr go to files (or stderr to a terminal's other end).
struct Child
{
    pid_t pid = -1;
    juce::File out, err;
    int status = 0;

    // Waits for the end; returns the exit code, or 128 + the signal that ended it.
    int wait()
    {
        if (pid > 0 && ::waitpid (pid, &status, 0) == pid)
            pid = -1;
        return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }
    bool endedBy (int signal) const { return WIFSIGNALED (status) && WTERMSIG (status) == signal; }
    std::string stdoutText() const { return out.loadFileAsString().toStdString(); }
    std::string stderrText() const { return err.loadFileAsString().toStdString(); }
};

// `terminal`, when given, is an open descriptor that becomes the child's stderr.
Child start (const std::vector<std::string>& args, const juce::File& folder, int terminal = -1)
{
    Child c;
    c.out = folder.getNonexistentChildFile ("stdout", ".txt");
    c.err = folder.getNonexistentChildFile ("stderr", ".txt");
    std::vector<std::string> all { HALVRIN_RENDER_PATH, "--plugin", bundlePath().toStdString() };
    all.insert (all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, c.out.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC,
                                      0644);
    if (terminal >= 0)
        posix_spawn_file_actions_adddup2 (&actions, terminal, 2);
    else
        posix_spawn_file_actions_addopen (&actions, 2, c.err.getFullPathName().toRawUTF8(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np (&actions, folder.getFullPathName().toRawUTF8());
    if (posix_spawn (&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    return c;
}

struct Result
{
    int code = -1;
    std::string out, err;
};

Result render (const std::vector<std::string>& args, const juce::File& folder)
{
    auto c = start (args, folder);
    Result r;
    r.code = c.wait();
    r.out = c.stdoutText();
    r.err = c.stderrText();
    c.out.deleteFile();
    c.err.deleteFile();
    return r;
}

bool contains (const std::string& text, const std::string& part) { return text.find (part) != std::string::npos; }

void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits = 24,
                 const juce::String& format = "wav")
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> f;
    if (format == "flac")
        f = std::make_unique<juce::FlacAudioFormat>();
    else if (format == "aiff")
        f = std::make_unique<juce::AiffAudioFormat>();
    else
        f = std::make_unique<juce::WavAudioFormat>();
    std::unique_ptr<juce::AudioFormatWriter> w (
        f->createWriterFor (new juce::FileOutputStream (file), rate, (unsigned) audio.getNumChannels(), bits, {}, 0));
    ASSERT_NE (w, nullptr) << file.getFullPathName();
    ASSERT_TRUE (w->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

juce::AudioBuffer<float> readAudio (const juce::File& file, double* rate = nullptr)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> r (formats.createReaderFor (file));
    juce::AudioBuffer<float> b;
    if (r == nullptr)
        return b;
    b.setSize ((int) r->numChannels, (int) r->lengthInSamples);
    r->read (&b, 0, b.getNumSamples(), 0, true, true);
    if (rate != nullptr)
        *rate = r->sampleRate;
    return b;
}

// Kicks every half second (a sine falling from 200 to 50 Hz, decaying), `gain` at the top.
juce::AudioBuffer<float> kicks (int channels, double rate, double seconds, double gain = 0.7)
{
    juce::AudioBuffer<float> b (channels, (int) std::lround (seconds * rate));
    for (int i = 0; i < b.getNumSamples(); ++i)
    {
        const double t = std::fmod (i / rate, 0.5);
        const double phase = 2 * juce::MathConstants<double>::pi * (50 * t + 5 * (1 - std::exp (-30 * t)));
        for (int c = 0; c < channels; ++c)
            b.setSample (c, i, (float) (gain * std::sin (phase + c * 0.3) * std::exp (-8 * t)));
    }
    return b;
}

juce::var report (const juce::File& json) { return juce::JSON::parse (json); }

const juce::var* fileEntry (const juce::var& r, const juce::String& name)
{
    if (auto* files = r["files"].getArray())
        for (auto& f : *files)
            if (f["name"].toString() == name)
                return &f;
    return nullptr;
}

std::set<std::string> filesUnder (const juce::File& folder)
{
    std::set<std::string> names;
    for (const auto& e : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        names.insert (e.getFile().getRelativePathFrom (folder).toStdString());
    return names;
}

// Integrated loudness after ITU-R BS.1770-4, written out here independently of the renderer: the
// K-weighting filters from their analogue prototypes by the bilinear transform, 400 ms blocks
// every 100 ms, the absolute gate at -70 LUFS and the relative gate 10 LU below. Audio no block
// of which passes (shorter than one block) is measured whole, ungated.
double bs1770 (const juce::AudioBuffer<float>& audio, double rate, int samples, bool* whole = nullptr)
{
    struct Biquad
    {
        double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
        double run (double x)
        {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    auto shelf = [&] {
        const double f0 = 1681.974450955533, g = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan (juce::MathConstants<double>::pi * f0 / rate), vh = std::pow (10.0, g / 20.0),
                     vb = std::pow (vh, 0.4996667741545416), a0 = 1 + k / q + k * k;
        return Biquad { (vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                        2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0 };
    };
    auto highpass = [&] {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan (juce::MathConstants<double>::pi * f0 / rate), a0 = 1 + k / q + k * k;
        return Biquad { 1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0 };
    };
    std::vector<double> power ((size_t) samples, 0.0);
    for (int c = 0; c < juce::jmin (2, audio.getNumChannels()); ++c)
    {
        auto s = shelf();
        auto h = highpass();
        for (int i = 0; i < samples; ++i)
        {
            const double y = h.run (s.run (audio.getSample (c, i)));
            power[(size_t) i] += y * y;
        }
    }
    auto lufs = [] (double p) { return -0.691 + 10 * std::log10 (p); };
    const int step = (int) std::lround (0.1 * rate);
    std::vector<double> blocks;
    for (int b = 0; b + 4 * step <= samples; b += step)
    {
        double sum = 0;
        for (int i = b; i < b + 4 * step; ++i)
            sum += power[(size_t) i];
        blocks.push_back (sum / (4 * step));
    }
    auto gated = [&] (double threshold, double& mean) {
        double sum = 0;
        int n = 0;
        for (double p : blocks)
            if (p > 0 && lufs (p) > threshold)
                sum += p, ++n;
        mean = n > 0 ? sum / n : 0;
        return n > 0;
    };
    double absolute = 0, relative = 0;
    if (whole != nullptr)
        *whole = false;
    if (gated (-70, absolute) && gated (lufs (absolute) - 10, relative))
        return lufs (relative);
    if (whole != nullptr)
        *whole = true;
    double sum = 0;
    for (int i = 0; i < samples; ++i)
        sum += power[(size_t) i];
    return lufs (sum / samples);
}

class RenderBatch : public InTempFolder
{
protected:
    RenderBatch() : InTempFolder ("halvrin-batch-test-") {}
    Result run (const std::vector<std::string>& args) const { return render (args, folder); }
};
} // namespace

// A worker's instances are reset and reused from file to file: every file of a batch comes out
// byte for byte as when it is rendered alone by a fresh instance, whatever came before it on the
// same instance (a loud long file, a quiet one, another rate, mono after stereo), primed or not.
TEST_F (RenderBatch, ReusedInstancesGiveTheBytesOfFreshOnes)
{
    writeAudio (file ("pack/a-loud.wav"), kicks (2, 48000, 3.0, 0.95), 48000);
    writeAudio (file ("pack/b-quiet.wav"), kicks (2, 48000, 1.2, 0.05), 48000);
    writeAudio (file ("pack/c-short.wav"), kicks (2, 48000, 0.3, 0.6), 48000);
    writeAudio (file ("pack/d-other-rate.wav"), kicks (2, 44100, 0.8, 0.5), 44100);
    writeAudio (file ("pack/e-mono.wav"), kicks (1, 48000, 0.6, 0.8), 48000);
    writeAudio (file ("pack/f-again.wav"), kicks (2, 48000, 0.5, 0.7), 48000);
    const char* const names[] = { "a-loud.wav",       "b-quiet.wav", "c-short.wav",
                                  "d-other-rate.wav", "e-mono.wav",  "f-again.wav" };

    for (const auto* prime : { "--prime", "--no-prime" })
    {
        SCOPED_TRACE (prime);
        std::vector<std::string> settings { "--preset", "808 growl", "--set", "amountB=70", "--float" };
        if (std::string (prime) == "--no-prime")
            settings.push_back (prime);
        const auto out = std::string ("out") + prime;
        auto args = settings;
        for (const auto* a : { "--jobs", "1", "pack", "-o" })
            args.push_back (a);
        args.push_back (out);
        auto r = run (args);
        ASSERT_EQ (r.code, 0) << r.err;
        for (const auto* name : names)
        {
            SCOPED_TRACE (name);
            auto single = settings;
            single.push_back ("--overwrite");
            single.push_back ("pack/" + std::string (name));
            single.push_back ("alone.wav");
            auto s = run (single);
            ASSERT_EQ (s.code, 0) << s.err;
            EXPECT_TRUE (file ("alone.wav").hasIdenticalContentTo (file (out).getChildFile (name)));
        }
    }
}

// The priming pass runs over the same samples whatever the host block size, so the output is the
// same bytes at every size, primed or not.
TEST_F (RenderBatch, SameBytesAtEveryBlockSize)
{
    writeAudio (file ("in.wav"), kicks (2, 44100, 1.3, 0.8), 44100);
    for (const auto* prime : { "--prime", "--no-prime" })
    {
        SCOPED_TRACE (prime);
        std::vector<juce::File> outputs;
        for (const char* block : { "1", "7", "512", "4096", "65536" })
        {
            std::vector<std::string> args { "--preset", "Kick body", "--float", "--block", block, "in.wav" };
            if (std::string (prime) == "--no-prime")
                args.insert (args.begin(), prime);
            args.push_back (std::string ("out-") + block + prime + ".wav");
            auto r = run (args);
            ASSERT_EQ (r.code, 0) << r.err;
            outputs.push_back (file (args.back()));
        }
        for (const auto& o : outputs)
            EXPECT_TRUE (o.hasIdenticalContentTo (outputs[2])) << o.getFileName() << " differs from block 512";
    }
}

// Ctrl+C, TERM or HUP (and SIGKILL, which nothing can catch) in the middle of a batch: what is on
// disk afterwards, and what the next --skip-existing run renders.
TEST_F (RenderBatch, AnInterruptedBatchResumes)
{
    for (int i = 0; i < 10; ++i)
        writeAudio (file ("pack/k" + juce::String (i).paddedLeft ('0', 2) + ".wav"),
                    kicks (2, 48000, 8.0, 0.3 + 0.05 * i), 48000);
    auto reference = run ({ "--jobs", "2", "pack", "-o", "reference" });
    ASSERT_EQ (reference.code, 0) << reference.err;

    struct Row
    {
        int signal;
        const char* name;
    };
    for (const auto& row :
         { Row { SIGINT, "SIGINT" }, Row { SIGTERM, "SIGTERM" }, Row { SIGHUP, "SIGHUP" }, Row { SIGKILL, "SIGKILL" } })
    {
        SCOPED_TRACE (row.name);
        const auto out = file (juce::String ("out-") + row.name);
        const auto json = juce::String ("report-") + row.name + ".json";
        // Unfinished files of a run still going, and files of other names, are not this run's to remove.
        ASSERT_TRUE (out.createDirectory());
        const auto live = out.getChildFile (".k00.wav." + juce::String ((int) ::getpid()) + "-0.part");
        const auto other = out.getChildFile ("notes.part");
        ASSERT_TRUE (live.replaceWithText ("another run"));
        ASSERT_TRUE (other.replaceWithText ("mine"));

        auto child = start ({ "--block", "64", "--jobs", "2", "--report", json.toStdString(), "pack", "-o",
                              out.getFileName().toStdString() },
                            folder);
        ASSERT_GT (child.pid, 0);
        // Stops it while it renders: some outputs there, others being written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        auto count = [&] (const juce::String& pattern) {
            return out.findChildFiles (juce::File::findFiles, false, pattern, juce::File::FollowSymlinks::no).size();
        };
        while ((count ("k*.wav") < 2 || count (".k*.part") < 2) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        ASSERT_GE (count ("k*.wav"), 2);
        ::kill (child.pid, row.signal);
        child.wait();
        EXPECT_TRUE (child.endedBy (row.signal)) << child.status;
        const auto done = count ("k*.wav");
        EXPECT_LT (done, 10);
        // What is there is complete: the bytes of the uninterrupted run.
        for (const auto& f : out.findChildFiles (juce::File::findFiles, false, "k*.wav"))
            EXPECT_TRUE (f.hasIdenticalContentTo (file ("reference").getChildFile (f.getFileName())))
                << f.getFileName();
        EXPECT_TRUE (live.existsAsFile());
        EXPECT_TRUE (other.existsAsFile());

        if (row.signal == SIGKILL)
        {
            // Nothing could clean up: the partial outputs stay until the next run.
            EXPECT_GE (count (".k*.part"), 2);
            EXPECT_FALSE (file (json).exists());
        }
        else
        {
            // Its own partial outputs are gone; the summary and the report say what it finished.
            EXPECT_EQ (count (".k*.part"), 1); // the live one
            const auto text = child.stdoutText();
            EXPECT_TRUE (
                contains (text, std::string ("interrupted by ") + row.name + ": " + std::to_string (done) + " done"))
                << text;
            EXPECT_TRUE (contains (text, "not started")) << text;
            const auto r = report (file (json));
            EXPECT_EQ ((int) r["totals"]["rendered"], done);
            EXPECT_EQ (r["totals"]["interruptedBy"].toString(), row.name);
            EXPECT_EQ (
                (int) r["totals"]["rendered"] + (int) r["totals"]["interrupted"] + (int) r["totals"]["notStarted"], 10);
            for (auto& f : *r["files"].getArray())
                EXPECT_EQ (f["status"].toString() == "rendered", juce::File (f["output"].toString()).existsAsFile());
        }

        // The next run keeps what is done, removes what the killed run left, renders the rest.
        auto again = run ({ "--skip-existing", "--jobs", "2", "--report", json.toStdString(), "pack", "-o",
                            out.getFileName().toStdString() });
        ASSERT_EQ (again.code, 0) << again.err;
        EXPECT_TRUE (contains (again.out,
                               std::to_string (10 - done) + " rendered, 0 failed, " + std::to_string (done) + " kept"))
            << again.out;
        EXPECT_EQ (contains (again.out, "unfinished .part file"), row.signal == SIGKILL) << again.out;
        EXPECT_EQ ((int) report (file (json))["totals"]["kept"], done);
        EXPECT_EQ (count (".k*.part"), 1);
        EXPECT_TRUE (other.existsAsFile());
        for (const auto& f : file ("reference").findChildFiles (juce::File::findFiles, false, "k*.wav"))
            EXPECT_TRUE (out.getChildFile (f.getFileName()).hasIdenticalContentTo (f)) << f.getFileName();
    }

    // An output there that is not a complete render is not taken as done.
    file ("out-SIGINT/k03.wav").replaceWithText ("not a render");
    auto r = run ({ "--skip-existing", "pack", "-o", "out-SIGINT" });
    EXPECT_EQ (r.code, 1);
    EXPECT_TRUE (contains (r.err, "k03.wav exists but is not a complete render")) << r.err;
    r = run ({ "--skip-existing", "--overwrite", "pack", "-o", "out-SIGINT" });
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (contains (r.out, "1 rendered, 0 failed, 9 kept")) << r.out;
}

// Loudness in and out covers the same span, the input's length (the output's latency removed, its
// tail left out), checked against an independent BS.1770 measurement; a one-shot shorter than one
// 400 ms block is measured whole and marked, never -inf.
TEST_F (RenderBatch, LoudnessInAndOutOverTheSameSpan)
{
    struct Row
    {
        const char* name;
        int channels;
        double rate, seconds, gain;
        bool whole;
    };
    // clang-format off
    const Row rows[] = {
        { "long.wav", 2, 48000, 2.2, 0.7, false },
        { "mono.wav", 1, 44100, 1.0, 0.5, false },
        { "oneshot.wav", 2, 48000, 0.3, 0.8, true },
        { "blip.wav", 1, 96000, 0.05, 0.4, true },
    };
    // clang-format on
    for (const auto& row : rows)
        writeAudio (file (juce::String ("in/") + row.name), kicks (row.channels, row.rate, row.seconds, row.gain),
                    row.rate, 32);
    auto r = run ({ "--preset", "Kick body", "--tail", "1", "--report", "r.json", "in", "-o", "out" });
    ASSERT_EQ (r.code, 0) << r.err;
    const auto json = report (file ("r.json"));
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto* f = fileEntry (json, row.name);
        ASSERT_NE (f, nullptr);
        const auto in = readAudio (file (juce::String ("in/") + row.name));
        const auto out = readAudio (file (juce::String ("out/") + row.name));
        ASSERT_EQ (out.getNumSamples(), in.getNumSamples() + (int) std::lround (row.rate));
        bool inWhole = false, outWhole = false;
        const double expectedIn = bs1770 (in, row.rate, in.getNumSamples(), &inWhole);
        const double expectedOut = bs1770 (out, row.rate, in.getNumSamples(), &outWhole);
        EXPECT_EQ (inWhole, row.whole);
        EXPECT_NEAR ((double) (*f)["inputLoudness"], expectedIn, 0.02);
        EXPECT_NEAR ((double) (*f)["outputLoudness"], expectedOut, 0.02);
        EXPECT_EQ ((bool) (*f)["inputLoudnessUngated"], inWhole);
        EXPECT_EQ ((bool) (*f)["outputLoudnessUngated"], outWhole);
        // The table shows the same figures, marked when ungated.
        const auto figure = juce::String ((double) (*f)["outputLoudness"], 1) + (outWhole ? "*" : " ");
        EXPECT_TRUE (contains (r.out, figure.toStdString())) << figure << "\n" << r.out;
    }
    EXPECT_TRUE (contains (r.out, "* shorter than one 400 ms block")) << r.out;
    EXPECT_FALSE (contains (r.out, "-inf")) << r.out;
}

// When an integer output clips, the hint names what helps for the settings used, and it does:
// with Level Match on a lower output is matched back up (still clipping), the clip stage or a
// float file keeps the peaks; with it off, the output the hint names is low enough.
TEST_F (RenderBatch, ClippingAdviceThatWorks)
{
    writeAudio (file ("hot.wav"), kicks (2, 48000, 1.0, 0.99), 48000, 16);
    auto clipped = [&] (const std::vector<std::string>& settings, std::string* line = nullptr) {
        auto args = settings;
        for (const auto* a : { "--bits", "16", "--overwrite", "--report", "r.json", "hot.wav", "-o", "out" })
            args.push_back (a);
        auto r = run (args);
        EXPECT_EQ (r.code, 0) << r.err;
        if (line != nullptr)
            for (auto& l : juce::StringArray::fromLines (juce::String (r.out)))
                if (l.startsWith ("clipped  hot.wav: "))
                    *line = l.toStdString();
        return (int) report (file ("r.json"))["files"][0]["clippedSamples"];
    };

    struct Row
    {
        std::vector<std::string> settings;
        const char* hint;
        bool matching;
    };
    const Row rows[] = {
        { { "--preset", "808 growl" },
          "with Level Match on a lower output is matched back up: --set clip=on holds the peaks under the ceiling, or --bits 32f keeps the overs",
          true },
        { { "--preset", "808 growl", "--set", "match=off", "--set", "output=6" },
          "lower the output (--set output=",
          false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.hint);
        std::string line;
        ASSERT_GT (clipped (row.settings, &line), 0);
        EXPECT_TRUE (contains (line, row.hint)) << line;
        EXPECT_TRUE (contains (line, "(peak +")) << line;
        if (! row.matching)
        {
            // The output the hint names ends the clipping.
            const auto value = juce::String (line)
                                   .fromFirstOccurrenceOf ("--set output=", false, false)
                                   .upToFirstOccurrenceOf (")", false, false);
            auto settings = row.settings;
            settings.back() = "output=" + value.toStdString();
            EXPECT_EQ (clipped (settings), 0) << value;
        }
        else
        {
            auto lower = row.settings;
            for (const auto* a : { "--set", "output=-6" })
                lower.push_back (a);
            EXPECT_GT (clipped (lower), 0); // matched back up
            auto clip = row.settings;
            for (const auto* a : { "--set", "clip=on" })
                clip.push_back (a);
            EXPECT_EQ (clipped (clip), 0);
        }
    }
}

// Output trees that do not collide: two folders given become two top-level folders, a folder's
// files meeting a file given by itself move under the folder's name, inputs of one name in two
// formats meeting in one output keep their extension; one folder alone maps as before.
TEST_F (RenderBatch, OutputNamesDoNotCollide)
{
    const auto audio = kicks (2, 44100, 0.3);
    writeAudio (file ("packA/Kick 01.wav"), audio, 44100);
    writeAudio (file ("packB/Kick 01.wav"), audio, 44100);
    writeAudio (file ("packB/sub/Kick 02.wav"), audio, 44100);
    writeAudio (file ("loose/Kick 01.wav"), audio, 44100);
    writeAudio (file ("mixed/k.flac"), audio, 44100, 24, "flac");
    writeAudio (file ("mixed/k.aiff"), audio, 44100, 24, "aiff");
    writeAudio (file ("mixed/k.wav"), audio, 44100, 24);

    struct Row
    {
        std::vector<std::string> args;
        std::set<std::string> outputs;
    };
    // clang-format off
    const Row rows[] = {
        { { "packA", "packB" }, { "packA/Kick 01.wav", "packB/Kick 01.wav", "packB/sub/Kick 02.wav" } },
        { { "packB" }, { "Kick 01.wav", "sub/Kick 02.wav" } },
        { { "packB", "loose/Kick 01.wav" }, { "packB/Kick 01.wav", "packB/sub/Kick 02.wav", "Kick 01.wav" } },
        { { "mixed" }, { "k.flac", "k.aiff", "k.wav" } },
        { { "--bits", "32f", "mixed" }, { "k.flac.wav", "k.aiff.wav", "k.wav.wav" } },
    };
    // clang-format on
    int n = 0;
    for (const auto& row : rows)
    {
        const auto out = "out" + std::to_string (n++);
        auto args = row.args;
        args.push_back ("-o");
        args.push_back (out);
        SCOPED_TRACE (out);
        auto r = run (args);
        ASSERT_EQ (r.code, 0) << r.err;
        EXPECT_EQ (filesUnder (file (out)), row.outputs);
    }
}

// An output folder inside the input folder, or a link into it, is named in the summary with what
// it left out of the inputs.
TEST_F (RenderBatch, AnOutputFolderInsideTheInputsIsNamed)
{
    writeAudio (file ("kicks/a.wav"), kicks (2, 48000, 0.3), 48000);
    writeAudio (file ("kicks/b.wav"), kicks (2, 48000, 0.3), 48000);
    ASSERT_TRUE (file ("kicks/rendered").createDirectory());
    ASSERT_TRUE (file ("kicks/rendered").createSymbolicLink (file ("linked"), false));
    for (const auto* out : { "kicks/rendered", "linked" })
    {
        SCOPED_TRACE (out);
        for (const auto* pass : { "first", "second" })
        {
            SCOPED_TRACE (pass);
            auto r = run ({ "--overwrite", "--no-prime", "kicks", "-o", out });
            ASSERT_EQ (r.code, 0) << r.err;
            EXPECT_TRUE (contains (r.out, "2 files, 2 rendered")) << r.out;
            const auto left = std::string (pass) == "first" && std::string (out) == "kicks/rendered" ? "0" : "2";
            EXPECT_TRUE (contains (r.out,
                                   "is inside the input folder " + file ("kicks").getFullPathName().toStdString()
                                       + ": its " + left + " audio file"))
                << r.out;
        }
    }
}

// A full disk is named as such, with the file; errors during the run are printed on lines of their
// own, the progress bar cleared before them and drawn again after. Needs a small file system of
// its own (mounting one needs root).
TEST_F (RenderBatch, AFullDiskIsNamedBetweenProgressBars)
{
    const auto disk = file ("disk");
    ASSERT_TRUE (disk.createDirectory());
    if (::mount ("tmpfs", disk.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=1600k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    for (int i = 0; i < 5; ++i)
        writeAudio (file ("pack/k" + juce::String (i) + ".wav"), kicks (2, 48000, 2.0), 48000);

    // stderr is a terminal, so the bar is drawn.
    const int master = ::posix_openpt (O_RDWR | O_NOCTTY);
    ASSERT_GE (master, 0);
    ASSERT_EQ (::grantpt (master), 0);
    ASSERT_EQ (::unlockpt (master), 0);
    const int terminal = ::open (::ptsname (master), O_RDWR | O_NOCTTY);
    ASSERT_GE (terminal, 0);
    auto child = start ({ "--block", "256", "--jobs", "1", "--no-prime", "pack", "-o", "disk/out" }, folder, terminal);
    ::close (terminal); // the child's copy is the only one: reading ends when it has gone
    std::string seen;
    char buffer[4096];
    for (;;)
    {
        const auto n = ::read (master, buffer, sizeof (buffer));
        if (n <= 0)
            break; // the child has gone and closed its end
        seen.append (buffer, (size_t) n);
    }
    const int code = child.wait();
    ::close (master);
    const auto out = child.stdoutText();
    ::umount (disk.getFullPathName().toRawUTF8());

    EXPECT_EQ (code, 1);
    EXPECT_TRUE (contains (out, "failed   k")) << out;
    // The terminal turns "\n" into "\r\n".
    int errors = 0;
    for (size_t at = seen.find ("halvrin-render: "); at != std::string::npos;
         at = seen.find ("halvrin-render: ", at + 1))
    {
        ++errors;
        const auto end = seen.find ('\n', at);
        const auto line = seen.substr (at, end - at);
        EXPECT_TRUE (contains (line, "no space left on device")) << line;
        EXPECT_TRUE (contains (line, disk.getFullPathName().toStdString() + "/out/k")) << line;
        // The error starts a line: right after the previous line, or after the bar was cleared
        // (overwritten with spaces, the cursor back at the start)...
        const auto newline = seen.rfind ('\n', at);
        const auto before = seen.substr (newline == std::string::npos ? 0 : newline + 1,
                                         at - (newline == std::string::npos ? 0 : newline + 1));
        const auto cleared = "\r" + std::string (100, ' ') + "\r";
        EXPECT_TRUE (before.empty() || juce::String (before).endsWith (cleared)) << before;
        EXPECT_FALSE (contains (line, "[")) << line;
    }
    EXPECT_GE (errors, 1) << seen;
    // ...and drawn again after the first of them.
    EXPECT_TRUE (contains (seen.substr (seen.find ("halvrin-render: ")), "\r  [")) << seen;
}

// The smaller options: the installed kind of preset file, a fixed tail, the preset list, and
// standard input/output refused with the reason.
TEST_F (RenderBatch, PresetFilesTailsListsAndPipes)
{
    writeAudio (file ("in.wav"), kicks (2, 48000, 0.7), 48000);
    const auto presets = juce::File (HALVRIN_RENDER_PATH).getParentDirectory().getChildFile ("presets/vst3");
    ASSERT_TRUE (presets.getChildFile ("Kick body.vstpreset").existsAsFile()) << presets.getFullPathName();

    // A .vstpreset gives what the preset by name gives.
    for (const auto* name : { "Kick body", "808 growl" })
    {
        SCOPED_TRACE (name);
        auto byName = run ({ "--overwrite", "--float", "--preset", name, "in.wav", "a.wav" });
        ASSERT_EQ (byName.code, 0) << byName.err;
        auto byFile = run ({ "--overwrite", "--float", "--preset-file",
                             presets.getChildFile (juce::String (name) + ".vstpreset").getFullPathName().toStdString(),
                             "in.wav", "b.wav" });
        ASSERT_EQ (byFile.code, 0) << byFile.err;
        EXPECT_TRUE (file ("a.wav").hasIdenticalContentTo (file ("b.wav")));
    }
    juce::MemoryBlock bytes;
    ASSERT_TRUE (presets.getChildFile ("Kick body.vstpreset").loadFileAsData (bytes));
    file ("cut.vstpreset").replaceWithData (bytes.getData(), 40);
    auto r = run ({ "--preset-file", "cut.vstpreset", "in.wav", "c.wav" });
    EXPECT_EQ (r.code, 1);
    EXPECT_TRUE (contains (r.err, "is not a VST3 preset file (damaged)")) << r.err;
    EXPECT_FALSE (file ("c.wav").exists());

    struct Tail
    {
        const char* seconds;
        int samples;
    };
    for (const auto& t : { Tail { nullptr, 12000 }, Tail { "0", 0 }, Tail { "1.5", 72000 } })
    {
        std::vector<std::string> args { "--overwrite", "--no-prime", "in.wav", "t.wav" };
        if (t.seconds != nullptr)
            args.insert (args.begin(), { "--tail", t.seconds });
        r = run (args);
        ASSERT_EQ (r.code, 0) << r.err;
        EXPECT_EQ (readAudio (file ("t.wav")).getNumSamples(), 33600 + t.samples)
            << (t.seconds ? t.seconds : "default");
    }
    r = run ({ "--tail", "61", "in.wav", "t2.wav" });
    EXPECT_TRUE (r.code == 1 && contains (r.err, "--tail needs seconds from 0 to 60")) << r.err;

    r = run ({ "--list-presets" });
    EXPECT_EQ (r.code, 0);
    const auto names = juce::StringArray::fromLines (juce::String (r.out).trimEnd());
    EXPECT_EQ (names.size(), presets.findChildFiles (juce::File::findFiles, false, "*.vstpreset").size()) << r.out;
    EXPECT_TRUE (names.contains ("Kick body") && names.contains ("808 growl")) << r.out;

    for (const auto& args : { std::vector<std::string> { "-", "out.wav" }, std::vector<std::string> { "in.wav", "-" } })
    {
        r = run (args);
        EXPECT_EQ (r.code, 1);
        EXPECT_TRUE (contains (r.err, "'-' (standard input or output) is not supported: priming reads the input twice"))
            << r.err;
    }
}
