// Golden renders: short stereo settings through the whole processor, held two ways.
//
// The sound: every output sample must stay within 1e-4 relative RMS of the renders kept in
// tests/fixtures/engine/*.f32 (the last place of a float filter sum may move, the sound may not).
// These renders are the record of how Halvrin sounds; no switch rewrites one that exists.
//
// The bytes: with HALVRIN_GOLDEN_EXACT=1 each instruction set's render is held to the bit against
// what it gave when its record was taken (tests/fixtures/engine/exact/<isa>.txt), for changes that
// claim to keep every operation as it was. A record keeps a hash of every 256-sample stretch of
// each channel, so a failure names the case, the channel and the stretches that moved, with how
// far they moved from the sound's record. An instruction set the CPU lacks is skipped.
//
// HALVRIN_GOLDEN_WRITE=1 takes the byte records anew for the instruction sets this CPU has (and
// writes the sound's record only for a case that has none yet; the input is a fixture too, so the
// renders never depend on how a library computes a sine).
// HALVRIN_DUMP_ISA=DIR writes every instruction set's render into DIR as well, so that two
// builds can be compared sample by sample on each path (cmp the two folders).

#include "engine_fixture.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

using namespace engineTest;

namespace
{
constexpr int length = 8192;
const std::string folder = std::string (HALVRIN_SOURCE_DIR) + "/tests/fixtures/engine/";
const std::string exactFolder = folder + "exact/";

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
    static const Signal s = [] {
        Signal in;
        const std::string path = folder + "input.f32";
        if (flag ("HALVRIN_GOLDEN_WRITE") && ! std::ifstream (path))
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
    r.set ("modeA", (float) a)
        .set ("modeB", (float) b)
        .set ("enableB", 1.0f)
        .set ("amountA", 65.0f)
        .set ("amountB", 45.0f)
        .set ("match", 0.0f);
}

const std::vector<Case>& cases()
{
    // clang-format off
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
    // clang-format on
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
    return rig.run (input(), std::vector<int> { k.block }, false, [&] (int start, int) {
        if (k.steer)
            k.steer (rig, start / k.block);
    });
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
// The byte record of a render: an FNV-1a hash of each stretch of each channel.
constexpr int stretch = 256;
constexpr int stretches = length / stretch;
using Record = std::vector<std::vector<std::uint64_t>>; // [channel][stretch]
using Records = std::map<std::string, Record>;

std::uint64_t hashOf (const float* samples, int count)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto* bytes = reinterpret_cast<const unsigned char*> (samples);
    for (size_t i = 0; i < (size_t) count * sizeof (float); ++i)
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

Record record (const Signal& s)
{
    Record r (s.size());
    for (size_t c = 0; c < s.size(); ++c)
        for (int j = 0; j < stretches; ++j)
            r[c].push_back (hashOf (s[c].data() + j * stretch, stretch));
    return r;
}

// One line per case and channel: the case's name, the channel, then its stretches' hashes.
bool saveRecords (const std::string& path, const Records& records)
{
    std::ofstream f (path);
    f << "# case channel, then the FNV-1a 64 hash of each " << stretch << "-sample stretch (float32 bytes)\n";
    for (const auto& [name, r] : records)
        for (size_t c = 0; c < r.size(); ++c)
        {
            f << name << ' ' << c;
            char hex[20];
            for (std::uint64_t h : r[c])
            {
                std::snprintf (hex, sizeof hex, " %016" PRIx64, h);
                f << hex;
            }
            f << '\n';
        }
    return (bool) f;
}

bool loadRecords (const std::string& path, Records& records)
{
    std::ifstream f (path);
    if (! f)
        return false;
    std::string line;
    while (std::getline (f, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in (line);
        std::string name;
        size_t channel = 0;
        if (! (in >> name >> channel) || channel > 1)
            return false;
        Record& r = records[name];
        r.resize (2);
        std::string hex;
        while (in >> hex)
            r[channel].push_back (std::strtoull (hex.c_str(), nullptr, 16));
        if (r[channel].size() != (size_t) stretches)
            return false;
    }
    return ! records.empty();
}

// Empty when every stretch holds its bytes; otherwise which stretches moved, and by how much
// against the sound's record of the case.
std::string compare (const Signal& out, const Record& stored, const char* name)
{
    Signal sound;
    const bool haveSound = load (folder + name + ".f32", sound);
    std::ostringstream report;
    for (size_t c = 0; c < out.size(); ++c)
    {
        int moved = 0, first = -1;
        double worst = 0.0;
        for (int j = 0; j < stretches; ++j)
        {
            if (hashOf (out[c].data() + j * stretch, stretch) == stored[c][(size_t) j])
                continue;
            ++moved;
            if (first < 0)
                first = j;
            if (haveSound)
                for (int i = j * stretch; i < (j + 1) * stretch; ++i)
                    worst = std::max (worst, std::abs ((double) out[c][(size_t) i] - sound[c][(size_t) i]));
        }
        if (moved > 0)
            report << "channel " << c << ": " << moved << " of " << stretches
                   << " stretches moved, the first at samples " << first * stretch << ".." << (first + 1) * stretch - 1
                   << "; largest distance from the sound's record in them " << worst << "\n";
    }
    return report.str();
}
} // namespace

TEST (EngineGolden, EverySettingSoundsAsStored)
{
    const bool write = flag ("HALVRIN_GOLDEN_WRITE");
    ASSERT_EQ (input().size(), 2u);
    for (const Case& k : cases())
    {
        SCOPED_TRACE (k.name);
        const Signal out = render (k);
        const std::string path = folder + k.name + ".f32";
        if (write && ! std::ifstream (path))
        {
            EXPECT_TRUE (save (path, out)) << path;
            continue;
        }
        Signal stored;
        ASSERT_TRUE (load (path, stored)) << path;
        ASSERT_TRUE (allFinite (out[0]) && allFinite (out[1]));
        int differing = 0;
        const double rel = relativeRms (out, stored, differing);
        std::printf ("  %-28s relative RMS %.3g, %d of %d samples differ\n", k.name, rel, differing, 2 * length);
        EXPECT_LE (rel, 1e-4);
    }
}

TEST (EngineGolden, EveryInstructionSetGivesTheBytesItsRecordHolds)
{
    const bool write = flag ("HALVRIN_GOLDEN_WRITE");
    const bool exact = flag ("HALVRIN_GOLDEN_EXACT");
    if (! write && ! exact)
        GTEST_SKIP() << "held to the bit only with HALVRIN_GOLDEN_EXACT=1";
    for (ov::Isa isa : { ov::Isa::sse2, ov::Isa::avx2, ov::Isa::avx512 })
    {
        SCOPED_TRACE (ov::isaName (isa));
        if (! Rig()->kernel.use (isa))
        {
            std::printf ("  %s: not on this CPU, skipped\n", ov::isaName (isa));
            continue;
        }
        const std::string path = exactFolder + ov::isaName (isa) + ".txt";
        Records records;
        if (write)
        {
            for (const Case& k : cases())
                records[k.name] = record (render (k, &isa));
            EXPECT_TRUE (saveRecords (path, records)) << path;
            continue;
        }
        ASSERT_TRUE (loadRecords (path, records)) << path << " (take it with HALVRIN_GOLDEN_WRITE=1)";
        int held = 0;
        for (const Case& k : cases())
        {
            SCOPED_TRACE (k.name);
            const auto stored = records.find (k.name);
            ASSERT_NE (stored, records.end()) << "no record of this case in " << path;
            const Signal out = render (k, &isa);
            const std::string moved = compare (out, stored->second, k.name);
            held += moved.empty();
            EXPECT_TRUE (moved.empty()) << moved;
        }
        std::printf ("  %s: %d of %zu cases hold their bytes\n", ov::isaName (isa), held, cases().size());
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
                    EXPECT_EQ (std::memcmp (out[(size_t) c].data(), fused[(size_t) c].data(), sizeof (float) * length),
                               0)
                        << ov::isaName (isa);
        }
    }
}

TEST (EngineGolden, HeldSettingsGiveTheSameBytesAtEveryHostBlockSize)
{
    // Level matching too: its figures and gains move on a grid of samples, not per host block.
    const std::vector<std::function<void (Rig&)>> setups = {
        [] (Rig& r) {
            busy (r);
            r.set ("match", 0.0f);
        },
        [] (Rig& r) { busy (r); },
        [] (Rig& r) {
            busy (r);
            r.set ("match", 0.0f).set ("modeA", 1.0f).set ("modeB", 2.0f).set ("ceiling", -9.0f);
        },
        [] (Rig& r) { modes (r, 4, 0); },
    };
    for (size_t k = 0; k < setups.size(); ++k)
    {
        Signal first;
        for (int block : { 512, 1, 37, 4096 })
        {
            SCOPED_TRACE (::testing::Message() << "setup " << k << ", block " << block);
            Rig rig;
            setups[k](rig);
            rig.prepare (48000, block);
            const Signal out = rig.run (input(), block);
            if (first.empty())
                first = out;
            else
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ (std::memcmp (out[(size_t) c].data(), first[(size_t) c].data(), sizeof (float) * length),
                               0);
        }
    }
}
