#include "engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/Decibels.h"
#include "engine/Monitor.h"

void Strand::reset()
{
    restart();
    std::fill (std::begin (rawRing), std::end (rawRing), 0.0f);
}

void Strand::restart()
{
    laneA.reset();
    laneB.reset();
    for (auto& section : align)
        section.reset();
    for (auto& held : alignHeld)
        held = ov::Held {};
    alignAtA = alignAtB = ov::Watch {};
    clipper.reset();
    std::fill (std::begin (gainedRing), std::end (gainedRing), 0.0f);
    std::fill (std::begin (clipInRing), std::end (clipInRing), 0.0f);
    std::fill (std::begin (residueRing), std::end (residueRing), 0.0f);
    clipOffFor = clipRested = 0;
    clipRise = clipPace = 1.0;
}

void Strand::refineAlign (bool fine)
{
    for (int k = 0; k < 5; ++k)
    {
        Biquad& q = align[k];
        ov::Held& h = alignHeld[k];
        if (fine)
        {
            h.z1 += static_cast<double> (q.z1);
            h.z2 += static_cast<double> (q.z2);
            q.silence();
        }
        else
        {
            q.z1 = static_cast<float> (h.z1 + static_cast<double> (q.z1));
            q.z2 = static_cast<float> (h.z2 + static_cast<double> (q.z2));
            h = ov::Held {};
        }
    }
}

void Engine::prepare (int n)
{
    for (auto* v : { &dryCopy[0], &dryCopy[1], &ceilingGain, &gainedIn[0], &gainedIn[1], &laneBOut[0], &laneBOut[1],
                     &widthARamp, &widthBRamp })
        v->resize ((size_t) n);
}

void Engine::prepareRate (double sampleRate)
{
    ladderKernel.design (sampleRate);
    // 1 ms of clip-stage delay, rounded half to even, kept inside the rings.
    baseDelay = std::clamp ((int) std::nearbyint (sampleRate * 0.001), 1, 470);
    setQuality (quality);
}

int Engine::latencyFor (int q) const
{
    if (q <= 0)
        return baseDelay + laneDelay;
    const int l = ladderKernel.lag[q == 1 ? static_cast<int> (ov::Steps::high) : static_cast<int> (ov::Steps::ultra)];
    // The clip stage's ladder is as late as the lanes': its delay has to hide it, and below
    // 32 kHz, where the 1 ms would not, it takes the lanes' lag itself.
    return std::max (baseDelay, laneDelay) - laneDelay + 2 * l;
}

void Engine::setQuality (int q)
{
    const bool wasFine = quality != 0;
    quality = std::clamp (q, 0, 2);
    // The all-passes' state goes over to the precision the new quality runs them in.
    if (wasFine != (quality != 0))
        for (auto& st : strands)
            st.refineAlign (quality != 0);
    // The 4x shapers start from silence in every quality: Standard's for its own start, and
    // in High and Ultra, where nothing feeds them, so that what Standard left in them does not
    // stand for sound that has not decayed (it would keep the chain from ever sleeping).
    for (auto& st : strands)
    {
        for (ov::Lane* lane : { &st.laneA, &st.laneB })
            for (auto& colour : lane->colours)
                colour.shaper.reset();
        st.clipper.reset();
        st.clipRise = st.clipPace = 1.0;
    }
    if (quality == 0)
    {
        lag = laneDelay;
        delay = baseDelay;
    }
    else
    {
        const auto steps = quality == 1 ? ov::Steps::high : ov::Steps::ultra;
        for (auto& channel : ladders)
            for (auto& lane : channel)
                for (auto& slot : lane)
                    slot.reset (&ladderKernel, steps);
        for (auto& l : clipLadders)
            l.reset (&ladderKernel, steps);
        lag = ladderKernel.lag[static_cast<int> (steps)];
        delay = latencyFor (quality) - lag;
    }
    attachShapers();
}

void Engine::restartLadders (int lane)
{
    if (quality == 0)
        return;
    const auto steps = quality == 1 ? ov::Steps::high : ov::Steps::ultra;
    for (auto& channel : ladders)
        for (auto& slot : channel[lane])
            slot.reset (&ladderKernel, steps);
}

void Engine::attachShapers()
{
    for (int c = 0; c < 2; ++c)
    {
        ov::Lane* lanes[2] = { &strands[c].laneA, &strands[c].laneB };
        for (int l = 0; l < 2; ++l)
        {
            for (int k = 0; k < 2; ++k)
                lanes[l]->colours[k].ladder = quality == 0 ? nullptr : &ladders[c][l][k];
            // The finer curves would otherwise sit under the lane filters' float rounding.
            lanes[l]->refine (quality != 0);
        }
    }
}

void Engine::reset()
{
    for (auto& strand : strands)
        strand.reset();
    setQuality (quality);
    ringPos = 0;
    gridPhase = 0;
    laneAInGrid = laneBInGrid = false;
    laneARan = laneBRan = false;
    asleep = false;
    silentFor = scopeZeros = 0;
    std::fill (std::begin (dryRing), std::end (dryRing), 0.0f);
    std::fill (std::begin (wetRing), std::end (wetRing), 0.0f);
    firstBlock = true;
    reading.rewind();
    // A dip under way ends with the reset: the first block after it snaps everything anyway.
    dip = Dip {};
    appliedValid = false;
    stillFor = 0;
    idle = false;
    primeLeft = 0;
    wetSilentFor = 0;
}

// Whether a value moved by more than automation moves one between two blocks: the kind of step
// a preset, an A/B swap or a restored state makes. Choices and switches always jump.
static bool jumped (int i, float from, float to)
{
    switch (i)
    {
        case params::lowA:
        case params::highA:
        case params::lowB:
        case params::highB:
            return std::fabs (std::log2 (std::max (to, 1.0f) / std::max (from, 1.0f))) > 0.25f;
        case params::amountA:
        case params::amountB:
        case params::widthA:
        case params::widthB:
            return std::fabs (to - from) > 5.0f;
        case params::wetA:
        case params::wetB:
        case params::input:
        case params::dry:
        case params::dip:
        case params::output:
        case params::ceiling:
            return std::fabs (to - from) > 1.5f;
        default:
            return true;
    }
}

Settings Engine::read (const std::array<std::atomic<float>*, params::count>& raw, bool bypassed)
{
    // A reading that keeps state of its own (a host's quirk undone) is worked out every block.
    bool same = heldValid && bypassed == heldBypassed && ! reading.keepsState();
    othersMoved = false;
    changes = jumps = 0;
    if (same)
    {
        // Most blocks find every value as the last block left it: one sweep over the raw bits
        // tells, and the block takes the held settings without looking at any value again.
        // (Equal bits give what the full reading below would: a finite value equal to the last
        // good one, or a value that is not a number, which the reading passes over.)
        std::uint32_t differ = 0;
#pragma GCC unroll 32
        for (int i = 0; i < params::count; ++i)
        {
            const float x = raw[(size_t) i]->load (std::memory_order_relaxed);
            std::uint32_t now;
            std::memcpy (&now, &x, sizeof now);
            differ |= now ^ rawBits[i];
        }
        if (differ == 0)
        {
            settingsHeld = true;
            return held;
        }
    }

    float v[params::count];
    bool moved[params::count] = {};
    for (int i = 0; i < params::count; ++i)
    {
        const float x = raw[(size_t) i]->load (std::memory_order_relaxed);
        std::memcpy (&rawBits[i], &x, sizeof x);
        if (std::isfinite (x))
        {
            std::uint32_t now, before;
            std::memcpy (&now, &x, sizeof now);
            std::memcpy (&before, &lastGood[i], sizeof before);
            same = same && now == before;
            moved[i] = x != lastGood[i];
            changes += x != lastGood[i] ? 1 : 0;
            jumps += x != lastGood[i] && jumped (i, lastGood[i], x) ? 1 : 0;
            lastGood[i] = x;
        }
        v[i] = lastGood[i];
    }
    settingsHeld = same;
    if (same)
        return held;

    reading.condition (v);
    Settings s;
    s.amountA = v[params::amountA];
    s.lowA = v[params::lowA];
    s.highA = v[params::highA];
    s.wetA = v[params::wetA];
    s.widthA = v[params::widthA];
    s.amountB = v[params::amountB];
    s.lowB = v[params::lowB];
    s.highB = v[params::highB];
    s.wetB = v[params::wetB];
    s.widthB = v[params::widthB];
    s.input = v[params::input];
    s.dry = v[params::dry];
    s.dip = v[params::dip];
    s.output = v[params::output];
    s.ceiling = v[params::ceiling];
    s.modeA = (int) v[params::modeA];
    s.modeB = (int) v[params::modeB];
    s.monitor = (int) v[params::monitor];
    s.quality = std::clamp ((int) v[params::quality], 0, 2);
    s.laneBOn = v[params::enableB] > 0.5f || static_cast<Monitor> (s.monitor) == Monitor::soloB;
    s.matchActive = v[params::match] > 0.5f && static_cast<Monitor> (s.monitor) == Monitor::fullMix;
    s.clipOn = v[params::clip] > 0.5f;
    s.bypass = v[params::bypass] > 0.5f || bypassed;

    // Values that cannot be heard as they stand, before and after (the ceiling with the clip
    // stage off, lane B's controls with lane B off), are no change for the level matcher: a
    // ceiling automated in fine steps would otherwise restart its window at every step.
    const bool clipHeard = s.clipOn || ! heldValid || held.clipOn;
    const bool laneBHeard = s.laneBOn || ! heldValid || held.laneBOn;
    for (int i = 0; i < params::count; ++i)
    {
        // Bypass fades after every measuring point and changes nothing the matcher measures:
        // like the host's own bypass, it is no change for it either.
        const bool heard = i == params::bypass ? false
            : i == params::ceiling             ? clipHeard
                                               : (params::laneB.holds (i) ? laneBHeard : true);
        othersMoved = othersMoved || (moved[i] && i != params::output && heard);
    }
    held = s;
    heldValid = true;
    heldBypassed = bypassed;
    return s;
}

namespace
{
// The gains a block's settings aim at, as the ramps hold them.
struct Aims
{
    float input, output, dry, wetA, wetB, laneAHeard, laneBHeard, bypass;
};
} // namespace

// (The memos only work the decibels out again when a value moves.)
static Aims aimsOf (Engine& e, const Settings& s)
{
    auto gain = [] (float dB) { return decibelGain (dB); };
    Aims a;
    a.input = e.inputDb (s.input, gain);
    a.output = e.outputDb (s.output, gain);
    a.dry = e.dryDb (s.dry, gain);
    a.wetA = e.wetADb (s.wetA, gain) * std::min (s.amountA / 10.0f, 1.0f);
    a.wetB = e.wetBDb (s.wetB, gain) * (s.laneBOn ? std::min (s.amountB / 10.0f, 1.0f) : 0.0f);
    a.laneAHeard = s.wetA > -60.0f && s.amountA > 0.0f ? 1.0f : 0.0f;
    a.laneBHeard = s.amountB > 0.0f && s.laneBOn && s.wetB > -60.0f ? 1.0f : 0.0f;
    a.bypass = s.bypass ? 1.0f : 0.0f;
    return a;
}

void Engine::target (const Settings& s, double sampleRate)
{
    // The same settings as the last block's set the same targets (the rate only changes
    // through a reset, which starts with a first block).
    if (settingsHeld && ! firstBlock)
        return;
    if (firstBlock)
    {
        snap (s);
        bypassMix.snap (s.bypass ? 1.0f : 0.0f);
        firstBlock = false;
        return;
    }

    const Aims a = aimsOf (*this, s);
    const int n20 = std::max (1, (int) (0.02 * sampleRate));
    inputGain.setTarget (a.input, n20);
    outputGain.setTarget (a.output, n20);
    dryGain.setTarget (a.dry, n20);
    wetAGain.setTarget (a.wetA, n20);
    wetBGain.setTarget (a.wetB, n20);
    gateA.setTarget (a.laneAHeard, n20);
    gateB.setTarget (a.laneBHeard, n20);
    const int n40 = (int) (0.04 * sampleRate);
    if (n40 < 1)
        bypassMix.snap (a.bypass);
    else
        bypassMix.setTarget (a.bypass, n40);
}

void Engine::snap (const Settings& s)
{
    const Aims a = aimsOf (*this, s);
    inputGain.snap (a.input);
    outputGain.snap (a.output);
    dryGain.snap (a.dry);
    wetAGain.snap (a.wetA);
    wetBGain.snap (a.wetB);
    gateA.snap (a.laneAHeard);
    gateB.snap (a.laneBHeard);
    widthASmooth = s.widthA;
    widthBSmooth = s.widthB;
    dipSmooth = s.dip;
    ceilingSmooth = s.ceiling;
    clipMix.on = s.clipOn ? 1.0f : 0.0f;
    clipMix.off = s.clipOn ? 0.0f : 1.0f;
}

bool Engine::switches (const Settings& from, const Settings& to) const
{
    // Several values stepping at once, or the monitor path, after a tenth of a second in which
    // nothing moved: a preset, an A/B swap or a restored state, never automation (which glides
    // however fast and however many values it moves).
    // A change of quality restarts the shapers and moves the latency: always in the silence.
    return from.quality != to.quality
        || (stillFor >= dip.spacing && (from.monitor != to.monitor || (changes >= 3 && jumps >= 2)));
}

void Engine::dipStart (const Settings& next, double sampleRate)
{
    if (dip.phase != 1)
    {
        dip.phase = 1;
        dip.pos = 0;
        dip.length = std::max (1, (int) (0.003 * sampleRate));
    }
    dip.pending = next;
}

const Settings& Engine::land (double sampleRate)
{
    // Silent: the new settings take over, every gain where it belongs, and the alignment
    // all-passes start again from silence.
    snap (dip.pending);
    for (auto& strand : strands)
        for (int k = 0; k < 5; ++k)
            strand.silenceAlign (k);
    // A new quality starts its shapers from silence; the silence then lasts until what they
    // make is their steady output at the output.
    dip.silent = delay + lag;
    if (dip.pending.quality != quality)
    {
        setQuality (dip.pending.quality);
        dip.silent = refill();
    }
    settingsHeld = false; // (so that the bypass fade takes its target too)
    target (dip.pending, sampleRate);
    applied = dip.pending;
    dip.landed = true; // the matcher hears of the change with the next chunk, in this block or the next
    return applied;
}

bool Engine::dipRun (float* const* P, int C, int count)
{
    if (dip.phase == 0)
        return false;
    bool landed = false;
    const float step = 1.0f / (float) dip.length;
    for (int i = 0; i < count && dip.phase != 0; ++i)
    {
        float g = 0.0f;
        if (dip.phase == 1)
            g = 1.0f - (float) (dip.pos + 1) * step;
        else if (dip.phase == 2)
            g = (float) (dip.pos + 1) * step;
        for (int c = 0; c < C; ++c)
            P[c][i] *= g;
        ++dip.pos;
        if (dip.phase == 1 && dip.pos == dip.length)
        {
            // Silent: the caller cuts its chunks so that this is the chunk's last sample. The
            // silence then lasts while what the old settings left in the delay lines drains.
            dip.phase = 3;
            dip.pos = 0;
            landed = true;
        }
        else if (dip.phase == 3 && dip.pos >= dip.silent)
        {
            dip.phase = 2;
            dip.pos = 0;
        }
        else if (dip.phase == 2 && dip.pos == dip.length)
            dip.phase = 0; // back in full; the rest of the chunk passes as it is
    }
    return landed;
}

namespace
{
// A unity-gain second-order all-pass (Q = 1/√2) at f; only the coefficients change, so the
// section's state carries on across retuning.
void tuneAllPass (Biquad& section, float f, float rate)
{
    const float w = 6.2831855f * f / rate;
    const float alpha = std::sin (w) / 1.4142135f;
    const float a0 = 1.0f + alpha;
    section.a1 = -2.0f * std::cos (w) / a0;
    section.a2 = (1.0f - alpha) / a0;
    section.b0 = section.a2;
    section.b1 = section.a1;
    section.b2 = 1.0f;
}

// A section whose state is no longer a number (a finite input so large that the recursion
// overflowed) would stay so for good; it restarts from silence instead, in either precision.
void heal (Biquad& section, ov::Held& held)
{
    if (! std::isfinite (section.z1) || ! std::isfinite (section.z2))
        section.silence();
    if (! std::isfinite (held.z1) || ! std::isfinite (held.z2))
        held = ov::Held {};
}
} // namespace

namespace
{
// Whether the five sections' states are not all finite: their sums in independent pairs, whose
// total is finite (its difference with itself 0) whenever every state is.
template <class Section> bool unfinite (const Section (&q)[5])
{
    using T = decltype (q[0].z1 + q[0].z2);
    T z[5];
    for (int k = 0; k < 5; ++k)
        z[k] = q[k].z1 + q[k].z2;
    const T sum = ((z[0] + z[1]) + (z[2] + z[3])) + z[4];
    return ! (sum - sum == T (0));
}
} // namespace

void Engine::align (int C, bool laneARun, bool laneBRun, float lowA, float lowB, double sampleRate)
{
    const float rate = (float) sampleRate;
    const float fmax = (float) (0.49 * sampleRate);
    for (int c = 0; c < C; ++c)
    {
        Strand& s = strands[c];
        // A lane that stands still leaves its all-passes at the setting's low cut.
        const float fA = std::min (laneARun ? s.laneA.currentLow : lowA, fmax);
        const float fB = std::min (laneBRun ? s.laneB.currentLow : lowB, fmax);
        // The rate only changes through a reset, which clears the watches too.
        if (s.alignAtA.moved (fA))
        {
            Biquad aAtA;
            tuneAllPass (aAtA, fA, rate);
            for (int k : { 0, 4 })
                s.align[k].takeCoefficients (aAtA);
        }
        if (s.alignAtB.moved (fB))
        {
            Biquad aAtB;
            tuneAllPass (aAtB, fB, rate);
            for (int k : { 1, 2, 3 })
                s.align[k].takeCoefficients (aAtB);
        }
        // One test for all five first, of the precision the quality runs them in: Standard
        // leaves alignHeld at zero and High and Ultra leave align's state at zero (setQuality
        // moves the state over, and only the running precision is ticked), so the other one
        // has nothing to find. The test sums the states in independent pairs rather than one
        // chain: the sum is finite (its difference with itself 0) whenever every state is, and
        // an infinite or NaN state makes it NaN or infinite. Finite states whose sum overflows
        // only send the sections to heal, which looks at each one and leaves them as they are.
        const bool bad = quality == 0 ? unfinite (s.align) : unfinite (s.alignHeld);
        if (bad)
            for (int k = 0; k < 5; ++k)
                heal (s.align[k], s.alignHeld[k]);
    }
}
