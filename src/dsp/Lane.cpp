/*
 * Works out, ahead of each sub-block, what the per-sample loops then read: the section
 * coefficients, the two ends of the drive gain's ramp and which slot is heard. Controls glide
 * towards their targets in tune, and a coefficient is worked out again only when its watched input
 * has moved. Slots are set up again by a mode change, which starts a crossfade between the two.
 * The rest moves recursion state between single and double precision, and lets one lane take over
 * another's finished tune when both stood in the same tuning state.
 */
#include "dsp/Lane.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/Decibels.h"
#include "dsp/Sections.h"

namespace ov
{

namespace
{

// The mode table, indexed by the characters smooth .. fold.
constexpr float modeDrive[characterCount] = { 9.0f, 12.0f, 20.0f, 10.0f, 18.0f };
constexpr float modeTrim[characterCount] = { -5.6f, -6.3f, -10.9f, 1.5f, -9.1f };

// A character's row of the table; anything else reads a row at the ends, which keeps memory safe.
int tableIndex (Mode m) { return std::clamp (static_cast<int> (m), 0, characterCount - 1); }

// gain(driveDb + 36·(drive − 0.5)): the drive control spans 36 dB around modeDrive.
float gainOf (float driveDb, float drive) { return decibelGain (driveDb + 36.0f * (drive - 0.5f)); }

} // namespace

void Colour::setup (Mode m, float fmax, double sampleRate)
{
    const float rate = static_cast<float> (sampleRate);
    const int index = tableIndex (m);

    mode = m;
    driveDb = modeDrive[index];
    // The memo is keyed by the drive alone while its value also depends on driveDb, so a gain kept
    // from the slot's previous mode would be returned for the new one.
    driveGain = Memo {};
    trim = decibelGain (modeTrim[index]);
    dcPrev = dcState = 0.0f;
    fineDc = 0.0;
    finePost = Held {};

    setBell (pre, std::min (1500.0f, fmax), rate, 1.6f, 1.678804f);

    post.z1 = post.z2 = 0.0f;
    const float cutoff = m == Mode::warm ? 2500.0f : (m == Mode::grit ? 9000.0f : 4000.0f);
    setLowPass (post, std::min (cutoff, fmax), rate);
}

void Colour::reset() { *this = Colour {}; }

// Relies on glideRate, which the first tune sets. At 48 kHz, 32 samples give 1 − e^(−32/960) ≈
// 0.0328 and 16 give about 0.0165; two steps of 16 cover the same distance as one of 32.
float Lane::glideStep (int length)
{
    if (length != stepLength)
    {
        stepLength = length;
        step = static_cast<float> (1.0 - std::exp (-static_cast<double> (length) / (0.02 * glideRate)));
    }
    return step;
}

void Lane::tune (double sampleRate, float low, float high, int index, float drive, float dip, int length)
{
    const Mode mode = modeOf (index);
    n = length;
    const float d = drive / 100.0f;
    const float fmax = static_cast<float> (0.49 * sampleRate);
    const float rate = static_cast<float> (sampleRate);

    // The first tune after a reset starts at the targets, with no glide and no crossfade.
    if (! tuned)
    {
        tuned = true;
        currentDrive = d;
        currentLow = low;
        currentHigh = high;
        dcPole = static_cast<float> (std::exp (-62.83185307179586 / sampleRate));
        glide = static_cast<float> (1.0 - std::exp (-32.0 / (0.02 * sampleRate)));
        glideRate = sampleRate;
        stepLength = 32;
        step = glide;
        colours[0].setup (mode, fmax, sampleRate);
        fadeLength = std::max (1, static_cast<int> (0.02 * sampleRate));
    }

    // A mode change during a crossfade waits: the slot fading out is still heard and can't be set
    // up again. Each later tune compares anew, so the mode wanted when the fade ends is the one
    // taken up.
    if (fadeLeft == 0 && colours[activeSlot].mode != mode)
    {
        activeSlot = 1 - activeSlot;
        colours[activeSlot].setup (mode, fmax, sampleRate);
        fadeLeft = fadeLength;
    }

    const float g = glideStep (length);
    const float d0 = currentDrive;
    currentDrive = d0 + (d - d0) * g;
    // The glide only approaches its target; landing on it within 0.0001 makes the drive stand
    // still, and the gain step becomes zero.
    if (std::fabs (currentDrive - d) < 0.0001f)
        currentDrive = d;
    if (low != currentLow)
    {
        // The cuts glide by equal ratios, so both values must be above zero. From 100 Hz towards
        // 200 Hz with g = 0.0328 the first step gives 100·2^0.0328 ≈ 102.3 Hz.
        currentLow = currentLow * std::pow (low / currentLow, g);
        if (std::fabs (currentLow / low - 1.0f) < 0.001f)
            currentLow = low;
    }
    if (high != currentHigh)
    {
        currentHigh = currentHigh * std::pow (high / currentHigh, g);
        if (std::fabs (currentHigh / high - 1.0f) < 0.001f)
            currentHigh = high;
    }

    // The sample rate only changes through a reset, which clears the watches too.
    if (lowCut.moved (std::min (currentLow, fmax)))
    {
        setHighPass (hp1, std::min (currentLow, fmax), rate);
        hp2.takeCoefficients (hp1); // the same section twice: one sincos serves both
    }
    // The limited value is watched, so a glide wholly above fmax (21609 Hz at 44.1 kHz) leaves the
    // coefficients alone.
    if (highCut.moved (std::min (currentHigh, fmax)))
        setLowPass (lp, std::min (currentHigh, fmax), rate);
    if (dipGain.moved (dip))
        setBell (body, std::min (361.0f, fmax), rate, 6.0f, std::pow (10.0f, dip / 40.0f));

    // The ramp reaches 1 at the sub-block's last sample, so the gain ends at currentDrive's, where
    // the next tune's d0 begins. That makes the first lookup a repeat of this one's last key.
    auto gains = [d0, this] (Colour& c) {
        auto gain = [&c] (float v) { return gainOf (c.driveDb, v); };
        c.driveStart = c.driveGain (d0, gain);
        c.driveStep = c.driveGain (currentDrive, gain) - c.driveStart;
    };
    gains (colours[activeSlot]);
    // A silent slot's gains may go stale, since idle doesn't read them; a fading slot needs its
    // own, for its own driveDb.
    if (fadeLeft != 0)
        gains (colours[1 - activeSlot]);
}

void Lane::reset()
{
    // Everything else returns to its default, including the slots' ladder pointers, which become
    // null and must be attached again.
    const bool wasFine = fine;
    *this = Lane {};
    fine = wasFine; // the precision is the engine's quality, which a restart keeps
}

void Lane::refine (bool on)
{
    // Without this return a repeated refine (true) would overwrite the double state with the zeros
    // left in the float sections.
    if (on == fine)
        return;
    fine = on;
    auto move = [on] (Biquad& q, Held& h) {
        if (on)
        {
            h = { q.z1, q.z2 };
            q.silence();
        }
        else
        {
            q.z1 = static_cast<float> (h.z1);
            q.z2 = static_cast<float> (h.z2);
            h = Held {};
        }
    };
    move (hp1, fineHp1);
    move (hp2, fineHp2);
    move (lp, fineLp);
    move (body, fineBody);
    // Both slots move, because the one not heard may be in the middle of fading out.
    for (Colour& c : colours)
    {
        move (c.pre, c.finePre);
        move (c.post, c.finePost);
        if (on)
        {
            c.fineDc = c.dcState;
            c.dcState = 0.0f;
        }
        else
        {
            c.dcState = static_cast<float> (c.fineDc);
            c.fineDc = 0.0;
        }
    }
}

bool Lane::fineWithin (double floor) const
{
    // A pre or post state counts only where the mode runs that filter; otherwise an unused
    // leftover could hold the lane above the floor. hushFine clears by the same conditions, so the
    // two must change together.
    const Colour& heard = colours[activeSlot];
    return fineHp1.within (floor) && fineHp2.within (floor) && fineLp.within (floor) && fineBody.within (floor)
        && (! hasPreBell (heard.mode) || heard.finePre.within (floor))
        && (! hasPostFilter (heard.mode) || heard.finePost.within (floor)) && std::fabs (heard.fineDc) <= floor;
}

void Lane::hushFine()
{
    Colour& heard = colours[activeSlot];
    fineHp1 = fineHp2 = fineLp = fineBody = Held {};
    if (hasPreBell (heard.mode))
        heard.finePre = Held {};
    if (hasPostFilter (heard.mode))
        heard.finePost = Held {};
    heard.fineDc = 0.0;
}

namespace
{
template <typename T> bool same (const T& a, const T& b) { return std::memcmp (&a, &b, sizeof (T)) == 0; }
// Compared by field, as memcmp over the whole struct would take in any padding bytes.
bool same (const Watch& a, const Watch& b) { return a.empty == b.empty && a.last == b.last; }
bool same (const Memo& a, const Memo& b) { return a.empty == b.empty && a.key == b.key && same (a.value, b.value); }
} // namespace

// Filter and DC blocker state is left out: it follows each channel's signal and tune's results
// don't depend on it.
bool Lane::twin (const Lane& o) const
{
    // The section coefficients need no comparing: only tune writes them, from the watched
    // inputs at this rate, so equal watches mean equal coefficients.
    if (! tuned || ! o.tuned || ! same (currentLow, o.currentLow) || ! same (currentHigh, o.currentHigh)
        || ! same (currentDrive, o.currentDrive) || activeSlot != o.activeSlot || fadeLeft != o.fadeLeft
        || fadeLength != o.fadeLength || stepLength != o.stepLength || ! same (step, o.step)
        || ! same (glideRate, o.glideRate) || ! same (dcPole, o.dcPole) || ! same (glide, o.glide)
        || ! same (lowCut, o.lowCut) || ! same (highCut, o.highCut) || ! same (dipGain, o.dipGain))
        return false;
    for (int k = 0; k < 2; ++k)
    {
        const Colour &a = colours[k], &b = o.colours[k];
        if (a.mode != b.mode || ! same (a.driveDb, b.driveDb) || ! same (a.driveGain, b.driveGain)
            || ! same (a.driveStart, b.driveStart) || ! same (a.driveStep, b.driveStep))
            return false;
    }
    return true;
}

void Lane::take (const Lane& t)
{
    n = t.n;
    currentDrive = t.currentDrive;
    currentLow = t.currentLow;
    currentHigh = t.currentHigh;
    // These two go together: glideStep trusts step whenever stepLength matches.
    stepLength = t.stepLength;
    step = t.step;
    lowCut = t.lowCut;
    highCut = t.highCut;
    dipGain = t.dipGain;
    // Coefficients alone are taken, since z1 and z2 belong to this channel's own signal.
    hp1.takeCoefficients (t.hp1);
    hp2.takeCoefficients (t.hp2);
    lp.takeCoefficients (t.lp);
    body.takeCoefficients (t.body);
    for (int k = 0; k < 2; ++k)
    {
        colours[k].driveStart = t.colours[k].driveStart;
        colours[k].driveStep = t.colours[k].driveStep;
        // The memo comes along so that the next twin still finds both lanes equal.
        colours[k].driveGain = t.colours[k].driveGain;
    }
}

} // namespace ov
