// Golden renders: short stereo settings through the whole processor, compared with renders
// kept in tests/fixtures/engine. They guard the sound against any change of the signal code:
// every output sample must stay within 1e-4 relative RMS of the stored render (the last place
// of a float filter sum is allowed to move, the sound is not). With HALVRIN_GOLDEN_EXACT=1 the
// comparison is bit for bit, for changes that claim to keep every operation as it was.
//
// HALVRIN_GOLDEN_WRITE=1 renders the fixtures anew from the build under test (the input is a
// fixture too, so the renders never depend on how a library computes a sine).
// HALVRIN_DUMP_ISA=DIR writes every instruction set's render into DIR as well, so that two
// builds can be compared bit for bit on each path (cmp the two folders).

#include "engine_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

using namespace engineTest;

namespace
{
constexpr int length = 8192;
const std::string folder = std::string (HALVRIN_SOURCE_DIR) + "/tests/fixtures/engine/";

bool flag (const char* name)
{
    const char* v = std::getenv (name);
    return v != nullptr && std::strcmp (v, "1") == 0;
}

// Planar float32 little-endian: channel 0 then channel 1.
bool save (const std::string& path, const Signal& s)
{
    std::ofstream f (path, std::ios::binary);
    for (const auto& ch : s)
        f.write (reinterpret_cast<const char*> (ch.data()), (std::streamsize) (ch.size() * sizeof (float)));
    return (bool) f;
}

bool load (const std::string& path, Signal& s)
{
    std::ifstream f (path, std::ios::binary);
    s.assign (2, std::vector<float> (length));
    for (auto& ch : s)
        f.read (reinterpret_cast<char*> (ch.data()), (std::streamsize) (ch.size() * sizeof (float)));
    return (bool) f && f.peek() == std::char_traits<char>::eof();
}

// A kick (falling sine with a click) every 2048 samples over a bass saw and a little noise,
// loud enough to drive every curve, with a quieter stretch at the end.
Signal makeInput()
{
    Signal s = noise (2, length, 0.01f, 7);
    for (int c = 0; c < 2; ++c)
    {
        double phase = 0.0, saw = 0.0;
        for (int i = 0; i < length; ++i)
        {
            const double t = (i % 2048) / 48000.0;
            phase += 6.283185307179586 * (45.0 + 140.0 * std::exp (-t / 0.025)) / 48000.0;
            saw = std::fmod (saw + 55.0 * (1.0 + 0.003 * c) / 48000.0, 1.0);
            const double kick = std::sin (phase) * std::exp (-t / 0.08) + 0.4 * std::exp (-t / 0.002);
            const double level = i > 6500 ? 0.3 : 0.95;
            s[(size_t) c][(size_t) i] += (float) (level * (0.75 * kick + 0.25 * (2.0 * saw - 1.0)));
        }
    }
    return s;
}

const Signal& input()
{
    static const Signal s = []
    {
        Signal in;
        const std::string path = folder + "input.f32";
        if (flag ("HALVRIN_GOLDEN_WRITE"))
        {
            in = makeInput();
            EXPECT_TRUE (save (path, in)) << path;
        }
        else
            EXPECT_TRUE (load (path, in)) << path;
        return in;
    }();
    return s;
}

// Parameter moves at given blocks, as a host's automation arrives between blocks.
using Steer = std::function<void (Rig&, int block)>;

struct Case
{
    const char* name;
    double rate;
    int block;
    std::function<void (Rig&)> setup;
    Steer steer;
};

void modes (Rig& r, int a, int b)
{
    r.set ("modeA", (float) a).set ("modeB", (float) b).set ("enableB", 1.0f).set ("amountA", 65.0f)
        .set ("amountB", 45.0f).set ("match", 0.0f);
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> table = {
        { "modes_smooth_octave", 48000, 512, [] (Rig& r) { modes (r, 0, 3); }, {} },
        { "modes_warm_fold", 48000, 512, [] (Rig& r) { modes (r, 1, 4); }, {} },
        { "modes_grit_smooth", 48000, 512, [] (Rig& r) { modes (r, 2, 0); }, {} },
        { "modes_octave_warm", 48000, 512, [] (Rig& r) { modes (r, 3, 1); }, {} },
        { "modes_fold_grit", 48000, 512, [] (Rig& r) { modes (r, 4, 2); }, {} },
        { "clip_low_ceiling", 48000, 512,
          [] (Rig& r) { busy (r); r.set ("match", 0.0f).set ("ceiling", -9.0f).set ("output", 6.0f); }, {} },
        { "clip_base_rate_22k", 22050, 512,
          [] (Rig& r) { busy (r); r.set ("match", 0.0f).set ("ceiling", -6.0f).set ("output", 4.0f); }, {} },
        { "match_on", 48000, 512, [] (Rig& r) { busy (r); }, {} },
        { "monitor_modes", 48000, 512, [] (Rig& r) { busy (r); r.set ("match", 0.0f); },
          [] (Rig& r, int block) { r.set ("monitor", (float) ((block / 3) % 5)); } },
        { "moving", 48000, 512, [] (Rig& r) { busy (r); r.set ("match", 0.0f); },
          [] (Rig& r, int block)
          {
              // Glides of drive and cuts, a mode change and another during its crossfade, lane B
              // off and on again, the clip stage faded out and in.
              if (block == 1) r.set ("amountA", 20.0f).set ("lowA", 160.0f).set ("highB", 3000.0f);
              if (block == 3) r.set ("modeA", 1.0f);
              if (block == 4) r.set ("modeA", 2.0f).set ("amountB", 90.0f);
              if (block == 6) r.set ("enableB", 0.0f).set ("clip", 0.0f);
              if (block == 9) r.set ("enableB", 1.0f).set ("clip", 1.0f).set ("dip", -6.0f);
              if (block == 11) r.set ("widthA", 40.0f).set ("output", -3.0f);
          } },
        { "output_moves_matched_block7", 48000, 7, [] (Rig& r) { busy (r); },
          [] (Rig& r, int block)
          {
              // The matcher follows the output gain's glides in chunks shorter than the clip
              // stage's delay.
              if (block == 40) r.set ("output", -6.0f);
              if (block == 300) r.set ("output", 3.0f);
              if (block == 700) r.set ("output", -1.0f);
          } },
        { "busy_block1", 48000, 1, [] (Rig& r) { busy (r); }, {} },
        { "busy_block37", 48000, 37, [] (Rig& r) { busy (r); }, {} },
        { "busy_block512", 48000, 512, [] (Rig& r) { busy (r); }, {} },
    };
    return table;
}

// isa: the shaper's instruction set, or null for the one the CPU gives.
Signal render (const Case& k, const ov::Isa* isa = nullptr)
{
    Rig rig;
    if (isa != nullptr && ! rig->kernel.use (*isa))
        return {};
    k.setup (rig);
    rig.prepare (k.rate, k.block);
    const Signal& in = input();
    Signal out = in;
    juce::AudioBuffer<float> buffer (2, k.block);
    for (int start = 0, block = 0; start < length; start += k.block, ++block)
    {
        if (k.steer)
            k.steer (rig, block);
        const int count = std::min (k.block, length - start);
        buffer.setSize (2, count, false, false, true);
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, in[(size_t) c].data() + start, count);
        rig.block (buffer);
        for (int c = 0; c < 2; ++c)
            std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + count, out[(size_t) c].data() + start);
    }
    return out;
}

// RMS of the difference over the RMS of the stored render, both channels together.
double relativeRms (const Signal& a, const Signal& b, int& differing)
{
    double e = 0.0, r = 0.0;
    differing = 0;
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t i = 0; i < a[c].size(); ++i)
        {
            const double d = (double) a[c][i] - (double) b[c][i];
            e += d * d;
            r += (double) b[c][i] * b[c][i];
            differing += std::memcmp (&a[c][i], &b[c][i], sizeof (float)) != 0;
        }
    return std::sqrt (e / r);
}
} // namespace

TEST (EngineGolden, EverySettingSoundsAsStored)
{
    const bool write = flag ("HALVRIN_GOLDEN_WRITE");
    const bool exact = flag ("HALVRIN_GOLDEN_EXACT");
    ASSERT_EQ (input().size(), 2u);
    for (const Case& k : cases())
    {
        SCOPED_TRACE (k.name);
        const Signal out = render (k);
        const std::string path = folder + k.name + ".f32";
        if (write)
        {
            EXPECT_TRUE (save (path, out)) << path;
            continue;
        }
        Signal stored;
        ASSERT_TRUE (load (path, stored)) << path;
        ASSERT_TRUE (allFinite (out[0]) && allFinite (out[1]));
        int differing = 0;
        const double rel = relativeRms (out, stored, differing);
        std::printf ("  %-22s relative RMS %.3g, %d of %d samples differ\n", k.name, rel, differing, 2 * length);
        EXPECT_LE (rel, 1e-4);
        if (exact)
        {
            EXPECT_EQ (differing, 0);
        }
    }
}

TEST (EngineGolden, EveryInstructionSetSoundsAsStoredAndTheFusedOnesAlike)
{
    // The baseline (products and sums) stays within the tolerance; AVX2 and AVX-512 (both
    // fused) give the same bytes.
    for (const Case& k : cases())
    {
        SCOPED_TRACE (k.name);
        Signal stored;
        ASSERT_TRUE (load (folder + k.name + ".f32", stored));
        Signal fused;
        for (ov::Isa isa : { ov::Isa::sse2, ov::Isa::avx2, ov::Isa::avx512 })
        {
            const Signal out = render (k, &isa);
            if (out.empty())
                continue; // not on this CPU
            if (const char* dump = std::getenv ("HALVRIN_DUMP_ISA"))
                save (std::string (dump) + "/" + ov::isaName (isa) + "_" + k.name + ".f32", out);
            int differing = 0;
            EXPECT_LE (relativeRms (out, stored, differing), 1e-4) << ov::isaName (isa);
            if (isa == ov::Isa::sse2)
                continue;
            if (fused.empty())
                fused = out;
            else
                for (int c = 0; c < 2; ++c)
                    EXPECT_EQ (std::memcmp (out[(size_t) c].data(), fused[(size_t) c].data(), sizeof (float) * length), 0)
                        << ov::isaName (isa);
        }
    }
}

TEST (EngineGolden, HeldSettingsGiveTheSameBytesAtEveryHostBlockSize)
{
    // Level matching too: its figures and gains move on a grid of samples, not per host block.
    const std::vector<std::function<void (Rig&)>> setups = {
        [] (Rig& r) { busy (r); r.set ("match", 0.0f); },
        [] (Rig& r) { busy (r); },
        [] (Rig& r) { busy (r); r.set ("match", 0.0f).set ("modeA", 1.0f).set ("modeB", 2.0f).set ("ceiling", -9.0f); },
        [] (Rig& r) { modes (r, 4, 0); },
    };
    for (size_t k = 0; k < setups.size(); ++k)
    {
        Signal first;
        for (int block : { 512, 1, 37, 4096 })
        {
            SCOPED_TRACE (::testing::Message() << "setup " << k << ", block " << block);
            Rig rig;
            setups[k] (rig);
            rig.prepare (48000, block);
            const Signal out = rig.run (input(), block);
            if (first.empty())
                first = out;
            else
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ (std::memcmp (out[(size_t) c].data(), first[(size_t) c].data(), sizeof (float) * length), 0);
        }
    }
}
