#include "engine/ClipStage.h"
#include "engine/Engine.h"

#include "dsp/Kernel.h"
#include "dsp/Simd.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

// The last stage before the level matcher's cut: soft-clips each channel against the ceiling
// and delays everything by `delay` samples, so that together with the lanes' 32 samples the
// whole effect is as late as the latency it reports.
//
// The clipper works at four times the rate and hands back only the band-limited correction the
// clipping makes, 32 samples late; the stage adds it to its own copy of the input, delayed to
// match. A signal that stays under the threshold gets a correction of exactly zero and passes
// bit for bit. At rates below 31.5 kHz the delay is too short to hide the clipper's 32 samples,
// so the correction is made at the base rate instead, on the sample itself.
//
// "clip" never removes the delay: it crossfades over 20 ms between the limited and the merely
// delayed signal. While the fade stands still at either end, the per-sample fade arithmetic and
// its branch are left out and the chunk runs channel by channel.
//
// Off and settled for the length of its delay (so that every correction it still reads from the
// ring is a zero), the stage is its delay alone: the input goes into the ring and the delayed
// input comes out. The clipper is not fed meanwhile; when the stage comes back on, it takes the
// last 32 inputs from the ring into its history, its decimator holds zeros and the correction
// ring gets the zeros of the stretch: the state it would have had, had it been fed all along.

namespace
{
enum class Phase
{
    off,
    on,
    fading
};

// n values into a ring from slot `at` on, wrapping at its end.
void toRing (float* ring, int at, const float* from, int n)
{
    const int head = std::min (n, Strand::ringSize - at);
    std::copy (from, from + head, ring + at);
    std::copy (from + head, from + n, ring);
}

// One output sample (T = float) or four (T = simd::Vec): the delayed input plus the delayed
// correction, limited hard to ±the ceiling, faded against the merely delayed input.
template <class T> inline T heard (T delayed, T correction, T ceiling, T on, T off)
{
    T y = delayed + correction;
    y = ov::simd::select (y < -ceiling, -ceiling, ov::simd::select (y > ceiling, ceiling, y));
    return on * y + off * delayed;
}

// High and Ultra: the sum of the delayed input and the band-limited correction rings a little
// above the ceiling (the steep decimator's ripple on a flat top, up to 7 % at +12 dB into a 0 dB
// ceiling), and a hard limit sample by sample at the base rate would cut the tops off that
// ripple at whatever instants the samples happen to fall: those corners fold back into the band.
// Instead a gain rides the sum, worked out from the waveform between the samples as well as at
// them, so that it follows the ripple itself and not where the samples catch it.
//
// The peak of each sample interval is the largest of |y| at the sample and at three points a
// quarter apart after it, read through a short windowed-sinc interpolator. The target is c/peak
// (1 under the ceiling); the gain is the minimum of the targets over the last `hold` samples
// (1 ms: the worst peak over a few cycles), averaged over the next `look` + 1. Every minimum in
// that average spans the sample's own target, which is never above c/|y|, so the gain never lets
// a sample past the ceiling; the hard limit after it only catches rounding. The interpolator and
// the average look ahead `reach` + `look` samples, which costs no latency: the correction is
// ready `residueLag` samples before it is used (16 at 48 kHz, 12 at 44.1 kHz, where the average
// is 5 samples long).
//
// The peaks between the samples are read at fixed points, through a short interpolator whose
// error depends on where the true peak falls among them: on a steady tone whose period is not a
// whole number of samples those places slide, and the minimum over the hold rises and falls by a
// few parts in 10^4 with them (on a 0.5 sine at 2.5 kHz, 12 dB into the stage, at 5.9 Hz and its
// harmonics: sidebands 12 Hz from the tone at -90 dB). So in Ultra the gain follows the minimum
// down at once but rises back at a pace that grows with the rise: by d·min (1, (d / 0.03)² + 1 / (1 s))
// per sample for a rise d. Half of a rise of 0.1 dB comes back within 10 samples, of 0.01 dB
// within 20 ms, and of the estimates' wobble, a few thousandths of a dB, within half a second
// or more. The gain never stands above the minimum, and the ceiling holds as before. High,
// whose figures the sidebands do not decide, takes the minimum as it is: the rise is one
// recursion per sample and channel, a tenth of High's time.
constexpr double riseAtOnce = 0.03;
constexpr int lookMax = 16;
constexpr int holdMax = 192;
constexpr int reachMax = 8;  // the interpolator's taps either side of its interval
constexpr int spanMax = 128; // the longest stretch the gain works out at once

struct Between
{
    static constexpr int points = 3;
    float taps[points][2 * reachMax] {};
    // The largest sum of the taps' magnitudes: no point between the samples lies further from 0
    // than this times the largest sample around it.
    float spread = 1.0f;

    // Kaiser-windowed sinc (beta 9), each point's taps summing to 1.
    Between()
    {
        constexpr double pi = 3.141592653589793, beta = 9.0;
        for (int q = 0; q < points; ++q)
        {
            const double f = (q + 1) / (points + 1.0);
            double h[2 * reachMax], sum = 0.0;
            for (int j = 0; j < 2 * reachMax; ++j)
            {
                const double t = j - (reachMax - 1) - f, r = t / reachMax;
                const double w = ov::besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / ov::besselI0 (beta);
                h[j] = std::sin (pi * t) / (pi * t) * w;
                sum += h[j];
            }
            double magnitude = 0.0;
            for (int j = 0; j < 2 * reachMax; ++j)
            {
                taps[q][j] = (float) (h[j] / sum);
                magnitude += std::abs ((double) taps[q][j]);
            }
            spread = std::max (spread, (float) magnitude * 1.0001f);
        }
    }
};
const Between between;

// Returns false, having done nothing, where no peak of the stretch the gain looks at comes near
// the ceiling: the gain would be exactly 1 and the stage's plain arithmetic gives the same bits.
bool limited (Strand& s, float* p, int n, int start, int delay, int residueLag, const float* ceiling, const float* on,
              const float* off, int holdFor, bool rises)
{
    using namespace ov::simd;
    constexpr int mask = Strand::ringMask;
    // The reads go back `hold` + `reach` samples before the delayed input and the stretch writes
    // n ahead of it: all within the ring.
    const int space = Strand::ringSize - n - delay;
    // Below 12 samples of lookahead (rates under 44.1 kHz) the peaks are the samples' own.
    const int reach = residueLag >= reachMax + 4 && space >= 4 * reachMax ? reachMax : 0;
    const int look = std::min ({ residueLag - reach, lookMax, space / 2 - reach });
    const int hold = std::clamp (holdFor, look, std::min (holdMax, space - look - reach));
    // target[k] belongs to output sample k − hold, k = 0 .. m − 1; y[k] is the sum for sample
    // k − hold − reach. Both padded for whole vectors.
    const int m = n + hold + look;
    constexpr int longest = spanMax + holdMax + lookMax + 2 * reachMax + 4;
    alignas (16) float y[longest];
    const int ys = m + 2 * reach;
    float loudest = 0.0f;
    // The two rings read in stretches that do not wrap.
    for (int k = 0; k < ys;)
    {
        const int pos = start + k - hold - reach;
        const int a = (pos - delay) & mask, b = (pos - residueLag) & mask;
        const int e = std::min ({ ys, k + Strand::ringSize - a, k + Strand::ringSize - b });
        const float* x = s.clipInRing + a - k;
        const float* r = s.residueRing + b - k;
        for (; k < e; ++k)
        {
            y[k] = x[k] + r[k];
            loudest = std::max (loudest, std::abs (y[k]));
        }
    }
    std::fill (y + ys, y + ys + 4, 0.0f);
    const float lowest = *std::min_element (ceiling, ceiling + n);
    if (! (loudest * (reach > 0 ? between.spread : 1.0f) > lowest))
    {
        // A gain still rising back runs on as long as there is something to hear it on.
        if (loudest <= Engine::quietFloor)
            s.clipRise = s.clipPace = 1.0;
        if (s.clipRise == 1.0)
            return false;
    }

    alignas (16) float target[longest];
    alignas (16) float limit[longest];
    std::fill (limit, limit + hold, ceiling[0]);
    std::copy (ceiling, ceiling + n, limit + hold);
    std::fill (limit + hold + n, limit + m, ceiling[n - 1]);
    std::fill (limit + m, limit + m + 4, 1.0f);
    for (int k = 0; k < m; k += 4)
    {
        const f4 at = loadu (y + k + reach);
        f4 peak = max (at, sub (zero(), at));
        const f4 c = loadu (limit + k);
        // The points between these four samples and the next can only pass the ceiling where
        // the samples the interpolator reads come within its spread of it.
        f4 near = zero();
        if (reach > 0)
            for (int j : { 1, 5, 9, 13, 2 * reachMax }) // k + 1 .. k + 2·reach + 3
            {
                const f4 v = loadu (y + k + j);
                near = max (near, max (v, sub (zero(), v)));
            }
        if (reach > 0 && anyTrue (greaterThan (mul (near, set1 (between.spread)), c)))
            for (const auto& taps : between.taps)
            {
                f4 v = zero();
                for (int j = 0; j < 2 * reachMax; ++j)
                    v = add (v, mul (set1 (taps[j]), loadu (y + k + 1 + j)));
                peak = max (peak, max (v, sub (zero(), v)));
            }
        storeu (target + k, select (greaterThan (peak, c), div (c, peak), set1 (1.0f)));
    }
    // least[k]: the minimum of the targets over k − hold .. k, for k ≥ hold. In blocks of
    // hold + 1 from 0: each block's running minimum from its start (`rising`) and towards its
    // start (`falling`); a window of hold + 1 covers the end of one block and the start of the
    // next, and its minimum is the falling minimum at its first sample and the rising one at its
    // last.
    const int w = hold + 1;
    alignas (16) float rising[longest], falling[longest], least[longest];
    for (int from = 0; from < m; from += w)
    {
        const int to = std::min (m, from + w);
        rising[from] = target[from];
        for (int k = from + 1; k < to; ++k)
            rising[k] = std::min (rising[k - 1], target[k]);
        falling[to - 1] = target[to - 1];
        for (int k = to - 2; k >= from; --k)
            falling[k] = std::min (falling[k + 1], target[k]);
    }
    for (int k = hold; k < m; ++k)
        least[k] = std::min (falling[k - hold], rising[k]);
    // least[k] belongs to output sample k − hold. The gain's rise carries on from the last
    // stretch's last sample; the samples of the lookahead are worked out again by the next one.
    // Without a branch: where the minimum falls (d <= 0) the pace is at most 1 and the new
    // gain at least the minimum, so the min takes the minimum. Each sample rises at the pace
    // the rise before it set, which keeps the pace off the chain from one gain to the next.
    const double floorPace = 1.0 / (1000.0 * holdFor), inverse = 1.0 / (riseAtOnce * riseAtOnce);
    auto rise = [&] (double g, double pace, int from, int to) {
        for (int k = from; k < to; ++k)
        {
            const double l = least[k];
            const double d = l - g;
            g = std::min (l, g + d * pace);
            pace = std::min (1.0, d * d * inverse + floorPace);
            // Within a millionth of the minimum standing at 1, the plain path takes over.
            if (l == 1.0 && g > 1.0 - 1e-6)
                g = 1.0;
            least[k] = static_cast<float> (g);
        }
        return std::pair<double, double> (g, pace);
    };
    if (rises)
    {
        std::tie (s.clipRise, s.clipPace) = rise (s.clipRise, s.clipPace, hold, hold + n);
        rise (s.clipRise, s.clipPace, hold + n, m);
    }
    // The output, four samples at a time and then one by one, with the same arithmetic.
    const float width = (float) (look + 1);
    alignas (16) float delayed[spanMax];
    for (int i = 0; i < n; ++i)
        delayed[i] = s.clipInRing[((start + i) - delay) & mask];
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        f4 sum = zero();
        for (int j = 0; j <= look; ++j)
            sum = add (sum, loadu (least + i + hold + j));
        const f4 c = loadu (ceiling + i);
        const f4 out = min (c, max (sub (zero(), c), mul (loadu (y + i + hold + reach), div (sum, set1 (width)))));
        storeu (p + i, add (mul (loadu (on + i), out), mul (loadu (off + i), loadu (delayed + i))));
    }
    for (; i < n; ++i)
    {
        float sum = 0.0f;
        for (int j = 0; j <= look; ++j)
            sum += least[i + hold + j];
        const float out = std::clamp (y[i + hold + reach] * (sum / width), -ceiling[i], ceiling[i]);
        p[i] = on[i] * out + off[i] * delayed[i];
    }
    return true;
}

template <Phase phase>
void emit (Strand& s, float* p, int n, int start, int delay, int residueLag, const float* ceiling, const float* on,
           const float* off, bool ladder, int hold, bool rises);

// One channel's piece of at most 32 samples: the clipper runs over the whole piece first
// (filling the input and correction rings), then each output sample takes the delayed input
// and correction. No read reaches a slot the piece has just overwritten: the piece writes at
// most 32 slots ahead and the reads go back at most `delay` <= 470 of the ring's 512.
// While the fade stands still the whole piece is one run, clipped or merely fed through; the
// output is worked out four samples at a time wherever both delayed reads lie in one stretch
// of their rings, with the scalar arithmetic lane by lane.
template <bool fourTimes, Phase phase>
void piece (Strand& s, float* p, int n, int start, int delay, const float* ceiling, const float* on, const float* off,
            const bool* running, const ov::Kernel& kernel, int lag, ov::Ladder* ladder, int hold, bool feedOnly = false)
{
    const int residueLag = fourTimes ? delay - lag : delay;
    float r[32];
    toRing (s.clipInRing, start, p, n);
    // Runs of samples that are clipped or merely fed through the clipper's rings.
    for (int i = 0; i < n;)
    {
        int end = n;
        if constexpr (phase == Phase::fading)
        {
            end = i + 1;
            while (end < n && running[end] == running[i])
                ++end;
        }
        if (! running[i])
        {
            if (ladder != nullptr)
                ladder->idle (p + i, end - i);
            else
                s.clipper.idle (p + i, end - i);
            std::fill (r + i, r + end, 0.0f);
        }
        else if (ladder != nullptr)
            ladder->render (p + i, ceiling + i, r + i, end - i, (int) ov::Mode::clip);
        else if (fourTimes)
            s.clipper.render (p + i, ceiling + i, r + i, end - i, kernel, (int) ov::Mode::clip);
        else
            for (int j = i; j < end; ++j)
            {
                const float T = clipCurve::knee * ceiling[j];
                r[j] = clipCurve::soft (p[j], T, ceiling[j] - T) - p[j];
            }
        i = end;
    }
    toRing (s.residueRing, start, r, n);
    if (! feedOnly)
        emit<phase> (s, p, n, start, delay, residueLag, ceiling, on, off, ladder != nullptr, hold,
                     ladder != nullptr && ladder->steps == static_cast<int> (ov::Steps::ultra));
}

// The output of a stretch of one channel whose clipper has run (up to `spanMax` samples in High
// and Ultra, 32 in Standard): the delayed input and correction, through the gain in High and
// Ultra where something comes near the ceiling.
template <Phase phase>
void emit (Strand& s, float* p, int n, int start, int delay, int residueLag, const float* ceiling, const float* on,
           const float* off, bool ladder, int hold, bool rises)
{
    constexpr int mask = Strand::ringMask;
    if constexpr (phase != Phase::off)
        if (ladder && residueLag > 0 && limited (s, p, n, start, delay, residueLag, ceiling, on, off, hold, rises))
            return;
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        using namespace ov::simd;
        const int a = (start + i - delay) & mask;
        const int b = (start + i - residueLag) & mask;
        if (a > mask - 3 || b > mask - 3)
            break;
        storeu (p + i,
                heard (Vec (loadu (s.clipInRing + a)), Vec (loadu (s.residueRing + b)), Vec (loadu (ceiling + i)),
                       Vec (loadu (on + i)), Vec (loadu (off + i)))
                    .v);
    }
    for (; i < n; ++i)
    {
        const int pos = (start + i) & mask;
        p[i] = heard (s.clipInRing[(pos - delay) & mask], s.residueRing[(pos - residueLag) & mask], ceiling[i], on[i],
                      off[i]);
    }
}

// The stage off and settled, over a chunk of one channel: the delay alone, in stretches that lie
// in one piece of the ring both where they are written and where they are read and that are no
// longer than the delay (so no read meets a slot written in the same stretch). Adding +0 gives
// every sample the bits the fade's sum gives it (0·y + x turns a -0 into +0).
void rest (Strand& s, float* p, int count, int ringPos, int delay)
{
    using namespace ov::simd;
    constexpr int mask = Strand::ringMask;
    const int longest = std::min (delay, Strand::ringSize - delay);
    int pos = ringPos;
    for (int i = 0; i < count;)
    {
        const int from = (pos - delay) & mask;
        const int n = std::min ({ count - i, Strand::ringSize - pos, Strand::ringSize - from, longest });
        float* q = p + i;
        float* to = s.clipInRing + pos;
        const float* back = s.clipInRing + from;
        int k = 0;
        for (; k + 4 <= n; k += 4)
        {
            const f4 x = loadu (q + k);
            storeu (q + k, add (loadu (back + k), zero()));
            storeu (to + k, x);
        }
        for (; k < n; ++k)
        {
            const float x = q[k];
            q[k] = back[k] + 0.0f;
            to[k] = x;
        }
        i += n;
        pos = (pos + n) & mask;
    }
    s.clipRested = std::min (s.clipRested + count, 1 << 20);
}

// Before the stage runs again on: what the stretch passed over would have left in the clipper
// (the last inputs in its history, silence in its decimator) and in the correction ring (zeros).
// In High and Ultra the ladder takes as many of the last inputs as its first step holds.
void catchUp (Strand& s, int ringPos, ov::Ladder* ladder)
{
    constexpr int mask = Strand::ringMask;
    const int k = s.clipRested;
    if (k == 0)
        return;
    if (ladder != nullptr)
    {
        const int fed = std::min (k, ov::Ladder::history);
        for (int j = 0; j < fed; j += 32)
        {
            float last[32];
            const int n = std::min (32, fed - j);
            for (int i = 0; i < n; ++i)
                last[i] = s.clipInRing[(ringPos - fed + j + i) & mask];
            ladder->idle (last, n);
        }
    }
    else
    {
        const int fed = std::min (k, 32);
        float last[32];
        for (int j = 0; j < fed; ++j)
            last[j] = s.clipInRing[(ringPos - fed + j) & mask];
        s.clipper.idle (last, fed);
        s.clipper.rest (k - fed);
    }
    for (int j = 1; j <= std::min (k, Strand::ringSize); ++j)
        s.residueRing[(ringPos - j) & mask] = 0.0f;
    s.clipRested = 0;
}

template <bool fourTimes, Phase phase>
void run (Engine& e, float* const* P, int C, int count, bool clipOn, const ov::Kernel& kernel, float step)
{
    constexpr int mask = Strand::ringMask;
    if constexpr (phase == Phase::off)
    {
        static const float noFade[32] = {}, full[32] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
        static const bool stopped[32] = {};
        for (int c = 0; c < C; ++c)
        {
            Strand& st = e.strands[c];
            if (e.restClip && st.clipOffFor >= e.delay)
            {
                rest (st, P[c], count, e.ringPos, e.delay);
                continue;
            }
            for (int first = 0; first < count; first += 32)
                piece<fourTimes, phase> (st, P[c] + first, std::min (32, count - first), (e.ringPos + first) & mask,
                                         e.delay, e.ceilingGain.data() + first, noFade, full, stopped, kernel, e.lag,
                                         e.quality == 0 ? nullptr : &e.clipLadders[c], e.baseDelay);
            st.clipOffFor = std::min (st.clipOffFor + count, 1 << 30);
        }
        return;
    }
    for (int c = 0; c < C; ++c)
    {
        if (e.strands[c].clipRested != 0) // (nothing to catch up on while the stage has run)
            catchUp (e.strands[c], e.ringPos, e.quality == 0 ? nullptr : &e.clipLadders[c]);
        e.strands[c].clipOffFor = 0;
    }
    const float* ceiling = e.ceilingGain.data();
    // High and Ultra work the gain out over longer stretches than the clipper's pieces (each
    // stretch reads the 1 ms before it again), where the ring leaves room for them.
    const bool ladder = e.quality != 0;
    const int span = ladder && e.delay + spanMax + holdMax + lookMax + reachMax <= Strand::ringSize ? spanMax : 32;
    float on[spanMax], off[spanMax];
    bool running[spanMax];
    if constexpr (phase != Phase::fading)
    {
        // (Only as far as the chunk reaches: a short host block fills a few.)
        const int used = std::min (count, spanMax);
        std::fill (on, on + used, phase == Phase::on ? 1.0f : 0.0f);
        std::fill (off, off + used, phase == Phase::on ? 0.0f : 1.0f);
        std::fill (running, running + used, phase == Phase::on);
    }
    float mixOn = e.clipMix.on, mixOff = e.clipMix.off;
    for (int first = 0; first < count; first += span)
    {
        const int n = std::min (span, count - first);
        if constexpr (phase == Phase::fading)
            for (int i = 0; i < n; ++i)
            {
                if (clipOn)
                {
                    mixOn += step;
                    mixOff -= step;
                }
                else
                {
                    mixOn -= step;
                    mixOff += step;
                }
                mixOn = std::clamp (mixOn, 0.0f, 1.0f);
                mixOff = std::clamp (mixOff, 0.0f, 1.0f);
                on[i] = mixOn;
                off[i] = mixOff;
                running[i] = mixOn > 0.0f;
            }
        const int start = (e.ringPos + first) & mask;
        for (int c = 0; c < C; ++c)
        {
            Strand& st = e.strands[c];
            ov::Ladder* l = ladder ? &e.clipLadders[c] : nullptr;
            for (int at = 0; at < n; at += 32)
                piece<fourTimes, phase> (st, P[c] + first + at, std::min (32, n - at), (start + at) & mask, e.delay,
                                         ceiling + first + at, on + at, off + at, running + at, kernel, e.lag, l,
                                         e.baseDelay, span > 32);
            if (span > 32)
                emit<phase> (st, P[c] + first, n, start, e.delay, fourTimes ? e.delay - e.lag : e.delay,
                             ceiling + first, on, off, true, e.baseDelay,
                             l->steps == static_cast<int> (ov::Steps::ultra));
        }
    }
    if constexpr (phase == Phase::fading)
    {
        e.clipMix.on = mixOn;
        e.clipMix.off = mixOff;
    }
}

template <bool fourTimes>
void dispatch (Engine& e, float* const* P, int C, int count, bool clipOn, const ov::Kernel& kernel, float step)
{
    if (clipOn && e.clipMix.on == 1.0f && e.clipMix.off == 0.0f)
        run<fourTimes, Phase::on> (e, P, C, count, clipOn, kernel, step);
    else if (! clipOn && e.clipMix.on == 0.0f && e.clipMix.off == 1.0f)
        run<fourTimes, Phase::off> (e, P, C, count, clipOn, kernel, step);
    else
        run<fourTimes, Phase::fading> (e, P, C, count, clipOn, kernel, step);
}
} // namespace

void Engine::clip (float* const* P, int C, int count, bool clipOn, const ov::Kernel& kernel, double sampleRate)
{
    const float step = 1.0f / (float) (0.02 * sampleRate);
    if (delay >= lag)
        dispatch<true> (*this, P, C, count, clipOn, kernel, step);
    else
        dispatch<false> (*this, P, C, count, clipOn, kernel, step);
}
