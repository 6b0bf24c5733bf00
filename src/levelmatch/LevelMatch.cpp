#include "levelmatch/LevelMatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define LEVELMATCH_PEAK_VECTORS 1
#else
#define LEVELMATCH_PEAK_VECTORS 0
#endif

namespace
{

// The largest |x| of n samples, folded into `peak` as std::max (peak, |x|) sample by sample
// would: a sample that is not a number leaves it alone, and the order does not matter for the
// rest, so four lanes at a time give the same value (MAXPS keeps its second operand, the
// running maximum, against a NaN).
[[gnu::noinline]] double peakOfMany (double peak, const float* x, int n)
{
    int i = 0;
#if LEVELMATCH_PEAK_VECTORS
    {
        const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        __m128 most = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4)
            most = _mm_max_ps (_mm_and_ps (_mm_loadu_ps (x + i), magnitude), most);
        float lanes[4];
        _mm_storeu_ps (lanes, most);
        for (float v : lanes)
            peak = std::max (peak, static_cast<double> (v));
    }
#endif
    for (; i < n; ++i)
        peak = std::max (peak, static_cast<double> (std::fabs (x[i])));
    return peak;
}
// A few samples (a host sending very short blocks) without the call.
inline double peakOf (double peak, const float* x, int n)
{
    if (n >= 8)
        return peakOfMany (peak, x, n);
    for (int i = 0; i < n; ++i)
        peak = std::max (peak, static_cast<double> (std::fabs (x[i])));
    return peak;
}

constexpr double gateFloor = 1e-6; // about -60 dB of 20 ms power
constexpr double figureFloor = 1e-9;

// Moves gain towards target sample by sample and scales the first two channels with it.
double glide (float* const* channels, int numChannels, int numSamples, double gain, double target, double coeff)
{
    if (numChannels <= 0)
    {
        for (int i = 0; i < numSamples; ++i)
            gain += coeff * (target - gain);
        return gain;
    }
    float* left = channels[0];
    if (numChannels >= 2)
    {
        float* right = channels[1];
        for (int i = 0; i < numSamples; ++i)
        {
            gain += coeff * (target - gain);
            left[i] = static_cast<float> (left[i] * gain);
            right[i] = static_cast<float> (right[i] * gain);
        }
    }
    else
    {
        for (int i = 0; i < numSamples; ++i)
        {
            gain += coeff * (target - gain);
            left[i] = static_cast<float> (left[i] * gain);
        }
    }
    return gain;
}

// A stage's glide while nothing moves its frame; nothing at all while both the target and the
// gain are exactly 1.
void settle (float* const* channels, int numChannels, int numSamples, double& gain, double target, double coeff)
{
    if (target == 1 && gain == 1)
        return;
    gain = glide (channels, numChannels, numSamples, gain, target, coeff);
}

// A stage's measurement and its glide while nothing moves its frame, in one pass: each sample is
// measured, then scaled by the gain as it moves on. Only the measurement while both the target
// and the gain are exactly 1.
double measureSettling (Detector& detector, float* const* channels, int numChannels, int numSamples, double mean,
                        double count, double span, double& gain, double target, double coeff)
{
    if (target == 1 && gain == 1)
        return detector.measure (channels, numChannels, numSamples, mean, count, span, nullptr, 0);
    Detector::Glide glide { gain, target, coeff };
    mean = detector.measure (channels, numChannels, numSamples, mean, count, span, glide);
    gain = glide.gain;
    return mean;
}

// At a cell end: a gain that has all but arrived is there.
void arrive (double& gain, double target)
{
    if (std::abs (target - gain) < 1e-6)
        gain = target;
}

// The first two channels' pointers moved on to sample `from`.
struct Piece
{
    float* p[2] = { nullptr, nullptr };
    Piece (float* const* channels, int numChannels, int from)
    {
        for (int c = 0; c < std::min (numChannels, 2); ++c)
            p[c] = channels[c] + from;
    }
};

// A level moving under a stage's figure, over one piece of a cell. The figure, the cell's mean
// under way and the detector's filters are kept at the level of the piece's start (its frame)
// while the piece runs: each sample is scaled back into that frame before it is measured, and
// the figure seen by the target is the start's figure times the square of how far the level
// has come. Everything is moved to the level at the piece's end once, when it ends. The
// filters are linear, so this is what re-expressing them at each sample's level gives, up to
// the rounding of a product of steps against a single quotient.
struct Frame
{
    double start, last; // the frame's level; the level in force (the last one that counted)
    double grown = 1;   // the level in force over the frame's
    double back = 1;    // its inverse: a sample's factor into the frame
    double step = 1;    // the previous sample's level over this one's
    double inverse;

    explicit Frame (double level) : start (level), last (level), inverse (1 / level) {}

    // The next sample's level, taken where it counts as a move: positive, and different from
    // the one in force. Whether it moved.
    bool take (double now)
    {
        const bool counts = now != last && now > 0 && last > 0;
        if (counts)
            last = now;
        // (Exactly 1 until the level first moves, whatever the start.)
        const double before = grown;
        grown = last == start ? 1.0 : last * inverse;
        back = last == start ? 1.0 : start / last;
        step = before * back;
        return counts;
    }
};

// A stage's gain as the level moves: at a sample that moved it (where the stage absorbs), the
// gain takes the move back as far as its limits let it (times step, clamped); then it glides,
// gain + coeff·(target − gain), here as gain·(1 − coeff) + coeff·target. Where the clamp leaves
// the product alone, the step and the glide's factor go in as one product, so that a sample
// costs the gain's chain one multiplication and one addition.
struct FrameGlide
{
    double gain, coeff, keep, lowest, highest;

    double next (bool takes, double step, double target)
    {
        const double by = takes ? step : 1.0;
        const double taken = gain * by;
        const double toward = coeff * target;
        if (! takes || (taken >= lowest && taken <= highest))
            gain = gain * (by * keep) + toward;
        else
            gain = std::clamp (taken, lowest, highest) * keep + toward;
        return gain;
    }
};

// The running mean's step with the arithmetic of Detector::measureOne (settled: Detector::settled,
// its weight and the weight's complement worked out once).
struct Mean
{
    double mean, count, span, weight, rest = 1 - weight;

    void add (double e)
    {
        if (count < span)
        {
            mean = mean + (e - mean) / std::min (span, count + 1);
            count = std::min (count + 1, span);
        }
        else
        {
            mean = mean * rest + e * weight;
        }
    }
};

// A stage's piece while the level moves, in one pass: at each sample, the level (level (i)) is
// taken into the frame, the target worked out (aim (i, frame, anchor)), the gain moved on, the
// sample of the first two channels measured (times back in double, into the frame, then the
// loudness filters and the running mean) and then scaled by the gain; heard (i, gain) sees each
// sample's gain. At the end the stage's figure, the cell's mean and the filters move from the
// frame's level to the level at the piece's end. Returns the last target.
template <class Level, class Aim, class Heard>
double runFrame (Detector& detector, float* const* channels, int n, int from, int numSamples, Frame& frame,
                 FrameGlide& glide, double& anchor, bool absorbs, double count, double span, double& figure,
                 double& pending, Level&& level, Aim&& aim, Heard&& heard)
{
    Mean mean { pending, count, span, 1 / span };
    double target = 1;
    const auto move = [&] (int i) {
        const bool takes = frame.take (level (i)) && absorbs;
        if (takes)
            anchor = std::clamp (anchor * frame.step, glide.lowest, glide.highest);
        target = aim (i, frame, anchor);
        return glide.next (takes, frame.step, target);
    };
#if LEVELMATCH_PAIRED
    if (n == 2)
    {
        Detector::SectionPair shelf (detector.shelf[0], detector.shelf[1]);
        Detector::SectionPair highpass (detector.highpass[0], detector.highpass[1]);
        float* left = channels[0] + from;
        float* right = channels[1] + from;
        for (int i = 0; i < numSamples; ++i)
        {
            const double gain = move (i);
            const __m128d x = _mm_set_pd (static_cast<double> (right[i]), static_cast<double> (left[i]));
            const __m128d y = highpass.tick (shelf.tick (_mm_mul_pd (x, _mm_set1_pd (frame.back))));
            const __m128d p = _mm_mul_pd (y, y);
            mean.add (_mm_cvtsd_f64 (p) + _mm_cvtsd_f64 (_mm_unpackhi_pd (p, p)));
            const __m128 scaled = _mm_cvtpd_ps (_mm_mul_pd (x, _mm_set1_pd (gain)));
            left[i] = _mm_cvtss_f32 (scaled);
            right[i] = _mm_cvtss_f32 (_mm_shuffle_ps (scaled, scaled, _MM_SHUFFLE (1, 1, 1, 1)));
            heard (i, gain);
        }
        shelf.storeState (detector.shelf[0], detector.shelf[1]);
        highpass.storeState (detector.highpass[0], detector.highpass[1]);
    }
    else
#endif
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const double gain = move (i);
            double e = 0;
            for (int c = 0; c < n; ++c)
            {
                const double x = static_cast<double> (channels[c][from + i]) * frame.back;
                const double y = detector.highpass[c].tick (detector.shelf[c].tick (x));
                e += y * y;
            }
            mean.add (e);
            for (int c = 0; c < n; ++c)
                channels[c][from + i] = static_cast<float> (channels[c][from + i] * gain);
            heard (i, gain);
        }
    }
    pending = mean.mean;
    if (frame.last != frame.start)
    {
        const double f = frame.grown;
        figure *= f * f;
        pending *= f * f;
        detector.scale (f);
    }
    return target;
}

// matchGain's rounding and limits, on the square root of the ratio.
double matchedOf (double root)
{
    const float gain = static_cast<float> (root);
    if (std::isnan (gain))
        return 1;
    return static_cast<double> (std::clamp (gain, LevelMatch::lowestGain, LevelMatch::highestGain));
}

} // namespace

double LevelMatch::matchGain (double p, double q)
{
    if (! (p >= figureFloor) || ! (q >= figureFloor))
        return 1;
    return matchedOf (std::sqrt (p / q));
}

void LevelMatch::prepare (double sampleRate)
{
    rate = sampleRate;
    span = 1.5 * sampleRate;
    fast = 0;
    fastCoeff = 1 - std::exp (-1 / (0.02 * sampleRate));
    gainCoeff = 1 - std::exp (-1 / (0.05 * sampleRate));
    youngCoeff = 1 - std::exp (-1 / (0.008 * sampleRate));
    restartGap = static_cast<int> (0.05 * sampleRate);
    decideAfter = static_cast<int> (0.003 * sampleRate);
    blendSpan = static_cast<int> (0.4 * sampleRate);
    youngSamples = static_cast<int> (0.15 * sampleRate);
    trustAfter = static_cast<int> (0.03 * sampleRate);
    slopeAfterAge = static_cast<int> (0.1 * sampleRate);
    cellDecay = std::pow (1 - 1 / span, gridSize);
    attackHold = static_cast<int> (0.025 * sampleRate);
    attackEase = static_cast<int> (0.1 * sampleRate);
    peakDecay = std::exp (-gridSize / (3.0 * sampleRate));
    netRelease = 1 - std::exp (-1 / (0.05 * sampleRate));
    sinceChange = restartGap;
    restartDue = false;
    forgetPeaks();
    heard = false;
    fromSilence = false;
    alignedPower = pendingAligned = heardAfter = 0;
    alignedDetector.tune (sampleRate);
    if (count <= 0)
    {
        age = 0;
        anchored = false;
    }
    inputDetector.tune (sampleRate);
    beforeDetector.tune (sampleRate);
    afterDetector.tune (sampleRate);
    count = std::min (count, span);
    longInput = inputPower;
    longCount = count;
    longApart = false;
    slopeKnown = false;
    // The grid starts afresh: a new cell begins from the figures as they stand.
    phase = 0;
    owedZeros = 0;
    cellCount = count;
    pendingInput = inputPower;
    pendingBefore = beforePower;
    pendingAfter = afterPower;
    clock = 0;
    lastMoved = -(1LL << 40);
    following = false;
    currentLevel = figureOutput * boost;
    std::fill (std::begin (level), std::end (level), currentLevel);
    cutLevel = currentLevel;
}

void LevelMatch::forgetPeaks()
{
    inputPeak = outputPeak = peakRatio = 0;
    cellPeak = outputCellPeak = 0;
    netGain = 1;
}

void LevelMatch::restart()
{
    // Everything measured so far belongs to the old setting: the cell under way starts over
    // too, on all three points alike.
    anchored = count > 0;
    anchorBoost = boost;
    anchorCut = cut;
    // The boost moves fast now, and the after figure must know how loud it made the clip
    // stage's input: from here on it follows the level.
    following = following || anchored;
    fromSilence = ! heard || ! accepted;
    longApart = longApart || count > 0;
    slopeKnown = false;
    count = 0;
    cellCount = 0;
    pendingInput = inputPower;
    pendingBefore = beforePower;
    pendingAfter = afterPower;
    age = 0;
}

double LevelMatch::aim (double fresh, double anchor, int windowAge, bool* ownRatio) const
{
    if (ownRatio != nullptr)
        *ownRatio = false;
    if (! anchored || windowAge >= blendSpan)
        return fresh;
    if (windowAge < decideAfter)
        return anchor;
    constexpr double disagree = 1.4125375446227544; // 3 dB
    const double r = fresh / anchor;
    if (r > disagree || r < 1 / disagree)
    {
        if (ownRatio != nullptr)
            *ownRatio = true;
        return fresh;
    }
    return anchor * std::pow (r, static_cast<double> (windowAge) / blendSpan);
}

double LevelMatch::attackAllowance (int windowAge) const
{
    constexpr double allowance = 0.7943282347242815; // -2 dB
    if (windowAge <= attackHold)
        return allowance;
    if (windowAge >= attackEase)
        return 1;
    return std::pow (allowance, static_cast<double> (attackEase - windowAge) / (attackEase - attackHold));
}

LevelMatch::OwnCut LevelMatch::ownCutOf (double input) const
{
    OwnCut own;
    own.apart = longApart;
    own.input = input;
    // (Without a long history apart from the window, at takes the window's ratio alone.)
    if (! own.apart)
        return own;
    own.longInput = longInput;
    own.slopeAfter = slopeAfter;
    own.slope = slopeKnown && input > 0 && slopeInput > 0;
    if (own.slope)
        own.moved = std::log (input / slopeInput);
    own.lift = longInput / std::max (input, 1e-300);
    return own;
}

double LevelMatch::OwnCut::at (double after) const
{
    if (! apart)
        return std::min (matchGain (input, after), 1.0);
    // How the after figure moves with the input figure within the window, as a power law:
    // 1 for a stage whose level follows its input's, 0 for one held at its ceiling. Only an
    // input that has moved by more than 1 dB since the reference tells it.
    double follows = 1;
    if (slope && after > 0 && slopeAfter > 0 && std::fabs (moved) > 0.23)
        follows = std::clamp (std::log (after / slopeAfter) / moved, 0.0, 1.0);
    // (x¹ is x itself.)
    const double afterLong = after * (follows == 1 ? lift : std::pow (lift, follows));
    return std::min (matchGain (longInput, afterLong), 1.0);
}

double LevelMatch::aimCut (double own, double anchor, int windowAge, double allowance) const
{
    bool ownRatio = false;
    const double aimed = aim (own, anchor, windowAge, &ownRatio);
    return fromSilence && ownRatio ? aimed * allowance : aimed;
}

double LevelMatch::aimCut (double own, int windowAge) const
{
    bool ownRatio = false;
    const double aimed = aim (own, anchorCut, windowAge, &ownRatio);
    return fromSilence && ownRatio ? aimed * attackAllowance (windowAge) : aimed;
}

void LevelMatch::follow (const Ramp& outputGain, int delay, bool settingsMoved)
{
    output = outputGain;
    clipDelay = std::clamp (delay, 0, ringSize - longestChunk - 1);
    if (settingsMoved)
    {
        if (sinceChange >= restartGap)
            restart();
        else
            restartDue = true;
        sinceChange = 0;
    }
}

void LevelMatch::begin (float* const* channels, int numChannels, int numSamples, bool isActive)
{
    active = isActive;
    payZeros();

    // Take over the figures of a restored state, unless the state thread is in the middle of
    // writing them; then try again at the next chunk instead of waiting.
    double figures[3];
    int seq = 0;
    if (restored.seq.load (std::memory_order_acquire) != adoptedSeq && ! holdRestore && restored.read (figures, seq))
    {
        // (A set written to meanwhile is tried again at the next chunk.)
        if (adoptedSeq = seq; ! (figures[0] > 0) && heard)
        {
            // A state without figures (or with figures refused as no signal's) while this
            // instance plays (it has heard audio since it was last reset): the gains stay where
            // the audio has put them, and the window starts afresh as after any change.
            restart();
        }
        else
        {
            inputPower = figures[0];
            longInput = inputPower;
            longCount = span;
            longApart = inputPower > 0;
            slopeKnown = false;
            beforePower = figures[1];
            afterPower = figures[2];
            // Restored figures start the gains where they belong; the audio now playing is
            // measured afresh against them and decides within a beat whether they were right.
            count = 0;
            age = 0;
            // They were measured at the restored setting's output gain, where the output is heading.
            figureOutput = output.target > 0 ? output.target : 1;
            if (active)
            {
                boost = std::max (matchGain (inputPower, beforePower), 1.0);
                cut = std::min (matchGain (inputPower, afterPower), 1.0);
            }
            else
            {
                boost = cut = 1;
            }
            // The after figure was measured with the clip stage's input at this level.
            cutLevel = figureOutput * boost;
            anchored = inputPower > 0;
            following = following || anchored;
            fromSilence = ! heard || ! accepted;
            anchorBoost = boost;
            anchorCut = cut;
            // The cell under way starts over from them.
            cellCount = count;
            pendingInput = inputPower;
            pendingBefore = beforePower;
            pendingAfter = afterPower;
        }
    }

    chunkCount = count;
    chunkPhase = phase;
    chunkCellCount = cellCount;
    chunkInput = inputPower;
    chunkAge = age;
    markCount = 0;

    const int n = std::min (numChannels, 2);
    for (int from = 0; from < numSamples;)
    {
        const int length = std::min (numSamples - from, gridSize - phase);
        const Piece piece (channels, n, from);
        pendingInput = inputDetector.measure (piece.p, n, length, pendingInput, cellCount, span, &fast, fastCoeff);
        cellCount = std::min (cellCount + length, span);
        for (int c = 0; c < n; ++c)
            cellPeak = peakOf (cellPeak, piece.p[c], length);
        from += length;
        phase += length;
        if (phase < gridSize)
            break;
        phase = 0;
        const double peak = cellPeak;
        cellPeak = 0;

        // Silence gate: pauses leave the figures and the count alone, so the gains hold.
        accepted = fast > gateFloor && std::isfinite (pendingInput);
        if (accepted)
        {
            // The long mean follows the cell's own mean power, taken from the window's step.
            if (longApart && std::isfinite (pendingInput))
            {
                const double a = cellDecay;
                const double cellMean = count + gridSize <= span
                    ? (pendingInput * cellCount - inputPower * count) / std::max (cellCount - count, 1.0)
                    : (pendingInput - inputPower * a) / (1 - a);
                const double grown = std::min (longCount + gridSize, span);
                longInput = grown < span ? (longInput * longCount + cellMean * gridSize) / grown
                                         : longInput * a + cellMean * (1 - a);
                longCount = grown;
                if (count >= span && std::fabs (longInput - pendingInput) <= 1e-9 * pendingInput)
                    longApart = false;
            }
            else
            {
                longInput = pendingInput;
                longCount = cellCount;
            }
            inputPower = pendingInput;
            count = cellCount;
            heard = true;
            // The window ages only on music: not on the fading tail before the gate shuts,
            // nor on anything far under the peaks it has heard, so that a change in a pause
            // is still young when the music comes back.
            if (! anchored || peak > 0.1 * inputPeak)
                age = std::min (age + gridSize, blendSpan);
            if (std::isfinite (peak))
                inputPeak = std::max (inputPeak * peakDecay, peak);
        }
        pendingInput = inputPower;
        cellCount = count;

        // A non-finite sample poisons the filter state; start the detector afresh.
        if (! std::isfinite (fast))
        {
            fast = 0;
            inputDetector.tune (rate);
        }

        // A run of changes that has gone still restarts the window at its end.
        sinceChange = std::min (sinceChange + gridSize, restartGap);
        if (restartDue && sinceChange >= restartGap)
        {
            restartDue = false;
            restart();
        }

        Mark& mark = marks[markCount < markCapacity ? markCount++ : markCapacity - 1];
        mark = { inputPower, count, accepted, age };
    }
}

double LevelMatch::boostCell (float* const* channels, int numChannels, int from, int numSamples, double input,
                              double cellStart, int windowAge)
{
    const int n = std::min (numChannels, 2);
    // The boost's glide is heard in the after figure for the whole span: on a fresh start it
    // keeps its usual pace, so that a held setting settles as it always has. (Coming up too
    // slowly is never a burst; the cut comes down fast.)
    const double coeff = windowAge < youngSamples && anchored ? youngCoeff : gainCoeff;
    const bool moving = output.remaining > 0 || static_cast<double> (output.current) != figureOutput;
    if (! moving)
    {
        const Piece piece (channels, n, from);
        // (The target follows the figures, which move only at cell ends, not the measurement.)
        const double target =
            active ? aim (std::max (matchGain (input, beforePower), 1.0), anchorBoost, windowAge) : 1.0;
        const double o = figureOutput;
        if (! following || (target == 1 && boost == 1))
        {
            pendingBefore = measureSettling (beforeDetector, piece.p, n, numSamples, pendingBefore, cellStart, span,
                                             boost, target, coeff);
            note (from, numSamples, o * boost);
            return target;
        }
        pendingBefore = beforeDetector.measure (piece.p, n, numSamples, pendingBefore, cellStart, span, nullptr, 0);
        // Once the output gain has moved, the after figure follows the clip stage's input level
        // as it is, the boost's glide included.
        for (int i = from; i < from + numSamples; ++i)
        {
            boost += coeff * (target - boost);
            for (int c = 0; c < n; ++c)
                channels[c][i] = static_cast<float> (channels[c][i] * boost);
            note (i, 1, o * boost);
        }
        return target;
    }

    // While the output gain moves: the figure is taken at each sample's gain (in the frame of the
    // piece's start, see Frame), and the boost absorbs the move as far as its limits let it (once
    // it stands for something measured).
    const bool absorbs = active && (chunkCount > 0 || anchored);
    // (Before anything has been measured, a gain other than 1 is only where the output starts.)
    following = following || chunkCount > 0 || anchored;
    // The target at each sample's level: the frame's matching gain times how far the level has
    // come back (the square root of the figure's ratio, as matchGain takes it, with its floor on
    // the figure at this sample's level). The anchor, which weighs in while the window is young,
    // takes back each move as far as its limits let it, as the boost does.
    const double figure = beforePower;
    const bool heard = input >= figureFloor;
    const double root = figure > 0 ? std::sqrt (input / figure) : 0.0;
    // (Once the window has the gains to itself, the anchor has no say: the plain ratio.)
    const bool plain = ! anchored || windowAge >= blendSpan;
    Frame frame (figureOutput);
    FrameGlide glide { boost, coeff, 1 - coeff, 1.0, highestGain };
    Ramp ramp = output;
    double o = 1;
    const double target = runFrame (
        beforeDetector, channels, n, from, numSamples, frame, glide, anchorBoost, absorbs, cellStart, span, beforePower,
        pendingBefore,
        [&] (int) {
            o = ramp.next();
            return o;
        },
        [&] (int, const Frame& f, double anchor) {
            const double now = figure * (f.grown * f.grown);
            if (! active || ! heard || ! (now >= figureFloor))
                return plain || ! active ? 1.0 : aim (1.0, anchor, windowAge);
            const double matched = std::max (matchedOf (root * f.back), 1.0);
            return plain ? matched : aim (matched, anchor, windowAge);
        },
        [&] (int i, double gain) { note (from + i, 1, o * gain); });
    output = ramp;
    boost = glide.gain;
    figureOutput = frame.last;
    return target;
}

void LevelMatch::note (int from, int numSamples, double gain)
{
    const long long at = clock + from;
    if (gain != currentLevel)
    {
        currentLevel = gain;
        lastMoved = at;
    }
    for (int i = 0; i < numSamples; ++i)
        level[(at + i) & ringMask] = gain;
}

double LevelMatch::cutCell (float* const* channels, int numChannels, int from, int numSamples, double input,
                            double cellStart, int windowAge)
{
    const int n = std::min (numChannels, 2);
    const double coeff = windowAge < youngSamples ? youngCoeff : gainCoeff;
    const long long read = clock + from - clipDelay;
    const bool moving = following && (read <= lastMoved || level[read & ringMask] != cutLevel);
    if (! following)
        cutLevel = level[(read + numSamples - 1) & ringMask];
    if (! moving)
    {
        const Piece piece (channels, n, from);
        if (fresh)
        {
            pendingAfter = afterDetector.measure (piece.p, n, numSamples, pendingAfter, cellStart, span, nullptr, 0);
            // A fresh start. The input figure runs one latency ahead of the after figure, which
            // averages the silence the latency holds before the first sound reaches it: for
            // the first moments their ratio would let the first beats through too loud. The
            // cut then follows the input as it lines up with this stage instead, both over
            // the same samples.
            // (measure only reads the samples.)
            const Piece in (const_cast<float* const*> (aligned), n, from);
            pendingAligned = alignedDetector.measure (in.p, n, numSamples, pendingAligned, cellStart, span, nullptr, 0);
            const double allowance = attackAllowance (windowAge);
            double target = active ? std::min (matchGain (alignedPower, afterPower), 1.0) * allowance : 1.0;
            if (active && ! (afterPower >= figureFloor) && cellMix >= figureFloor)
            {
                // Nothing has reached the cut yet, but the mix before the clip stage has begun:
                // the first sound is on its way, one clip delay out. The cut meets it with the
                // gain the mix calls for (the input figure runs ahead and holds more of the
                // sound, so this errs on the loud side; the boost is still at 1 this early)
                // instead of at 1.
                target = std::min (matchGain (input, cellMix), 1.0) * allowance;
                cut = target;
            }
            settle (piece.p, n, numSamples, cut, target, coeff);
            return target;
        }
        // (The target follows the figures, which move only at cell ends, not the measurement.)
        const double target = active ? aimCut (ownCutOf (input).at (afterPower), windowAge) : 1.0;
        pendingAfter =
            measureSettling (afterDetector, piece.p, n, numSamples, pendingAfter, cellStart, span, cut, target, coeff);
        return target;
    }

    // The clip stage's input level moved one clip delay ago (the output gain, beyond what the
    // boost absorbed, or the boost itself): the after figure follows it, and the cut takes it
    // back, so that the output stays where it was until the measurement says otherwise.
    const bool absorbs = active && (chunkCount > 0 || anchored);
    // The target at each sample's level, as in boostCell: the window's own ratio from the
    // frame's root (or, where the long history weighs in, through ownCut's power law), the anchor
    // taking back the moves.
    const double figure = afterPower;
    const OwnCut own = ownCutOf (input);
    const bool heard = input >= figureFloor;
    const double root = figure > 0 ? std::sqrt (input / figure) : 0.0;
    const double allowance = fromSilence ? attackAllowance (windowAge) : 1.0;
    Frame frame (cutLevel);
    FrameGlide glide { cut, coeff, 1 - coeff, lowestGain, 1.0 };
    const long long at = clock + from - clipDelay;
    const double target = runFrame (
        afterDetector, channels, n, from, numSamples, frame, glide, anchorCut, absorbs, cellStart, span, afterPower,
        pendingAfter, [&] (int i) { return level[(at + i) & ringMask]; },
        [&] (int, const Frame& f, double anchor) {
            if (! active)
                return 1.0;
            const double now = figure * (f.grown * f.grown);
            double ownTarget = 1;
            if (own.apart)
                ownTarget = own.at (now);
            else if (heard && now >= figureFloor)
                ownTarget = std::min (matchedOf (root * f.back), 1.0);
            return aimCut (ownTarget, anchor, windowAge, allowance);
        },
        [] (int, double) {});
    cut = glide.gain;
    cutLevel = frame.last;
    return target;
}

void LevelMatch::net (float* const* channels, int numChannels, int from, int numSamples, bool guards, bool ends,
                      bool accepted)
{
    const int n = std::min (numChannels, 2);
    if (guards || netGain != 1)
    {
        const double limit = peakRatio * inputPeak * 1.1885022274370185; // 1.5 dB
        double g = netGain;
        for (int i = from; i < from + numSamples; ++i)
        {
            double m = 0;
            for (int c = 0; c < n; ++c)
                m = std::max (m, static_cast<double> (std::fabs (channels[c][i])));
            if (guards && limit > 0 && m * g > limit)
                g = limit / m;
            else
            {
                g += netRelease * (1 - g);
                if (std::abs (1 - g) < 1e-6)
                    g = 1;
            }
            for (int c = 0; c < n; ++c)
                channels[c][i] = static_cast<float> (channels[c][i] * g);
        }
        netGain = std::isfinite (g) ? g : 1;
    }

    // The output's peak level over the cell, taken over at the cell's end when the input's was.
    for (int c = 0; c < n; ++c)
        outputCellPeak = peakOf (outputCellPeak, channels[c] + from, numSamples);
    if (! ends)
        return;
    if (accepted && std::isfinite (outputCellPeak))
    {
        outputPeak = std::max (outputPeak * peakDecay, outputCellPeak);
        // What the setting makes of its input, learnt while no change is under way.
        if (! guards && netGain == 1 && inputPeak > 1e-4)
            peakRatio = outputPeak / inputPeak;
    }
    outputCellPeak = 0;
}

// Cell by cell over the chunk, on the grid the input side went through in begin: each piece is
// measured before the stage's own gain, on the same count progression as the input, and glides
// towards the target taken at its cell's start; at a cell end the stage's figure takes the cell
// over if the input's did.
template <class Run, class Closed>
void LevelMatch::walk (int numSamples, Detector& detector, double& figure, double& pending, double& gain, Run&& run,
                       Closed&& closed)
{
    int cellPhase = chunkPhase;
    double cellStart = chunkCellCount;
    double input = chunkInput;
    int windowAge = chunkAge;
    int cell = 0;
    for (int from = 0; from < numSamples;)
    {
        const int length = std::min (numSamples - from, gridSize - cellPhase);
        const bool ends = cellPhase + length == gridSize;
        const double target = run (from, length, cell, input, cellStart, windowAge, ends);
        cellStart = std::min (cellStart + length, span);

        from += length;
        cellPhase += length;
        if (cellPhase < gridSize)
            break;
        cellPhase = 0;
        const Mark& mark = markOf (cell);
        ++cell;
        if (! std::isfinite (pending))
            detector.tune (rate);
        else if (mark.accepted)
            figure = pending;
        pending = figure;
        closed (mark, windowAge);
        cellStart = mark.count;
        input = mark.input;
        arrive (gain, target);
        windowAge = mark.age;
    }
}

void LevelMatch::applyBoost (float* const* channels, int numChannels, int numSamples)
{
    aligned = nullptr;
    fresh = false;
    walk (
        numSamples, beforeDetector, beforePower, pendingBefore, boost,
        [&] (int from, int length, int cell, double input, double cellStart, int windowAge, bool) {
            mixLevel[std::min (cell, markCapacity)] = beforePower;
            boostAim = boostCell (channels, numChannels, from, length, input, cellStart, windowAge);
            return boostAim;
        },
        [] (const Mark&, int) {});
}

void LevelMatch::applyCut (float* const* channels, int numChannels, int numSamples, const float* const* alignedInput)
{
    aligned = alignedInput;
    walk (
        numSamples, afterDetector, afterPower, pendingAfter, cut,
        [&] (int from, int length, int cell, double input, double cellStart, int windowAge, bool ends) {
            // A fresh start's young window (nothing known before it, nothing restored).
            fresh = aligned != nullptr && ! anchored && ! following && windowAge < youngSamples;
            cellMix = mixLevel[std::min (cell, markCapacity)];
            const double target = cutCell (channels, numChannels, from, length, input, cellStart, windowAge);
            net (channels, numChannels, from, length, active && anchored && windowAge < trustAfter, ends,
                 markOf (cell).accepted);
            cutAim = target;
            return target;
        },
        [&] (const Mark& mark, int windowAge) {
            if (! slopeKnown && windowAge >= slopeAfterAge && mark.accepted)
            {
                slopeKnown = true;
                slopeInput = mark.input;
                slopeAfter = afterPower;
            }
            if (! fresh)
                return;
            if (! std::isfinite (pendingAligned))
                alignedDetector.tune (rate);
            else if (mark.accepted)
            {
                // The first sound to reach the cut: it takes the gain that sound calls for at
                // once instead of gliding there from 1.
                if (active && ! (heardAfter >= figureFloor) && afterPower >= figureFloor)
                    cut = std::min (matchGain (pendingAligned, afterPower), 1.0) * attackAllowance (windowAge);
                heardAfter = afterPower;
                alignedPower = pendingAligned;
            }
            pendingAligned = alignedPower;
        });

    clock += numSamples;
    // The figures move at cell ends (and while a level moves under them), not with every chunk:
    // the state thread's copy is written again only when they, or the restore taken over, moved.
    const double figures[3] = { inputPower, beforePower, afterPower };
    if (adoptedSeq != handedSeq || std::memcmp (figures, handed, sizeof figures) != 0)
    {
        published.write (figures);
        publishedAdoptedSeq.store (adoptedSeq, std::memory_order_release);
        std::memcpy (handed, figures, sizeof figures);
        handedSeq = adoptedSeq;
    }
}

void LevelMatch::restore (const double (&figures)[3]) { restored.write (figures); }

void LevelMatch::read (double (&figures)[3]) const
{
    double fallback[3] = { 0, 0, 0 };
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        double given[3];
        int seq = 0;
        if (! restored.read (given, seq))
            continue;
        for (int k = 0; k < 3; ++k)
            fallback[k] = given[k];

        // The audio thread has not yet published since taking these over: they are the figures.
        if (publishedAdoptedSeq.load (std::memory_order_acquire) != seq)
        {
            for (int k = 0; k < 3; ++k)
                figures[k] = given[k];
            return;
        }

        double live[3];
        int pub = 0;
        if (published.read (live, pub))
        {
            for (int k = 0; k < 3; ++k)
                figures[k] = live[k];
            return;
        }
    }
    for (int k = 0; k < 3; ++k)
        figures[k] = fallback[k];
}

void LevelMatch::skip (int numSamples)
{
    if (numSamples <= 0)
        return;
    // (Zeros owed to the cell under way go with it.)
    phase += owedZeros;
    owedZeros = 0;
    // The cell under way is dropped, as the shut gate drops it, and the cells the stretch spans
    // end unaccepted: the figures, the count and the window's age stay as they are. The grid
    // and the clock move on over the samples, so that the cells after the stretch fall where
    // they would have; a run of changes that goes still meanwhile restarts the window as it
    // would at a cell end.
    const long long ends = (phase + static_cast<long long> (numSamples)) / gridSize;
    phase = static_cast<int> ((phase + static_cast<long long> (numSamples)) % gridSize);
    cellCount = count;
    pendingInput = inputPower;
    pendingBefore = beforePower;
    pendingAfter = afterPower;
    pendingAligned = alignedPower;
    cellPeak = outputCellPeak = 0;
    if (ends > 0)
    {
        accepted = false;
        sinceChange = static_cast<int> (std::min<long long> (sinceChange + ends * gridSize, restartGap));
        if (restartDue && sinceChange >= restartGap)
        {
            restartDue = false;
            restart();
        }
    }
    // The detectors hear the stretch as silence: their filters and the gate start from rest
    // (tuned afresh once, when the stretch begins).
    fast = 0;
    for (Detector* d : { &inputDetector, &beforeDetector, &afterDetector, &alignedDetector })
    {
        bool resting = true;
        for (int c = 0; c < 2; ++c)
            for (const Detector::Section* s : { &d->shelf[c], &d->highpass[c] })
                resting = resting && s->z1 == 0 && s->z2 == 0;
        if (! resting)
            d->tune (rate);
    }
    // The level the cut reads one clip delay late stands where it was over the stretch.
    const int kept = std::min (numSamples, ringSize);
    note (numSamples - kept, kept, currentLevel);
    clock += numSamples;
}

bool LevelMatch::still (double floor) const
{
    if (! (fast <= 1e-12) || boost != boostAim || cut != cutAim || netGain != 1 || restartDue || holdRestore
        || restored.seq.load (std::memory_order_acquire) != adoptedSeq)
        return false;
    // The output gain stands where the figures are expressed, and the level the cut reads one
    // clip delay late has stood still for the whole of its ring.
    if (output.remaining != 0 || static_cast<double> (output.current) != figureOutput || cutLevel != currentLevel
        || clock - lastMoved <= ringSize + clipDelay)
        return false;
    // (The aligned input's detector runs only on a fresh start; otherwise it stands still.)
    for (const Detector* d : { &inputDetector, &beforeDetector, &afterDetector, &alignedDetector })
        for (int c = 0; c < 2 && (fresh || d != &alignedDetector); ++c)
            for (const Detector::Section* s : { &d->shelf[c], &d->highpass[c] })
                if (! (std::abs (s->z1) <= floor && std::abs (s->z2) <= floor))
                    return false;
    return true;
}

void LevelMatch::hush()
{
    fast = 0;
    for (Detector* d : { &inputDetector, &beforeDetector, &afterDetector, &alignedDetector })
        for (int c = 0; c < 2 && (fresh || d != &alignedDetector); ++c)
            for (Detector::Section* s : { &d->shelf[c], &d->highpass[c] })
                s->z1 = s->z2 = 0;
}

void LevelMatch::silence (int numSamples)
{
    if (numSamples <= 0)
        return;
    const long long ends = (phase + owedZeros + static_cast<long long> (numSamples)) / gridSize;
    const int after = static_cast<int> ((phase + owedZeros + static_cast<long long> (numSamples)) % gridSize);
    if (ends > 0)
    {
        // The cells that end in the stretch close on a shut gate (its power is 0): dropped.
        accepted = false;
        cellCount = count;
        pendingInput = inputPower;
        pendingBefore = beforePower;
        pendingAfter = afterPower;
        if (fresh)
            pendingAligned = alignedPower;
        cellPeak = outputCellPeak = 0;
        sinceChange = static_cast<int> (std::min<long long> (sinceChange + ends * gridSize, restartGap));
        phase = 0;
        owedZeros = after;
    }
    else
    {
        owedZeros += numSamples;
    }
    clock += numSamples;
}

void LevelMatch::payZeros()
{
    if (owedZeros == 0)
        return;
    // The zeros at the start of the cell under way, measured as begin and the stages would have
    // measured them: every detector at rest, the same count progression for all four means.
    float* z[2] = { zeros, zeros };
    const double start = cellCount;
    pendingInput = inputDetector.measure (z, 2, owedZeros, pendingInput, start, span, &fast, fastCoeff);
    pendingBefore = beforeDetector.measure (z, 2, owedZeros, pendingBefore, start, span, nullptr, 0);
    pendingAfter = afterDetector.measure (z, 2, owedZeros, pendingAfter, start, span, nullptr, 0);
    if (fresh)
        pendingAligned = alignedDetector.measure (z, 2, owedZeros, pendingAligned, start, span, nullptr, 0);
    cellCount = std::min (start + owedZeros, span);
    phase += owedZeros;
    owedZeros = 0;
}
