#include "levelmatch/LevelMatch.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#if defined(__SSE2__) || defined(_M_X64)
#define LEVELMATCH_PAIRED 1
#include <emmintrin.h>
#else
#define LEVELMATCH_PAIRED 0
#endif

namespace {

// Pre-filter constants of the loudness weighting: shelf gain at high frequencies, its mid
// gain, the quality of both sections, and their corner frequencies as 2*pi*f/2 (so that
// K = tan(corner / fs) is the bilinear pre-warp).
constexpr double shelfHigh = 1.5848647011308556;
constexpr double shelfMid = 1.2587209302325617;
constexpr double shelfQ = 0.7071752369554196;
constexpr double highpassQ = 0.5003270373238773;
constexpr double shelfCorner = 5284.078578647628;
constexpr double highpassCorner = 119.8061151453059;

constexpr double gateFloor = 1e-6;  // about -60 dB of 20 ms power
constexpr double figureFloor = 1e-9;
// The boost reaches 24 dB. The cut reaches 36 dB: at the top of the input knob (+24 dB) the
// driven mix comes out a little louder still than 24 dB over the input, and the output must
// not be louder than the input.
constexpr float lowestGain = 0.015848932f; // -36 dB
constexpr float highestGain = 15.85f;      // +24 dB

using Section = LevelMatch::Detector::Section;

void weight(Section& shelf, Section& highpass, double sampleRate) {
    const double ks = std::tan(shelfCorner / sampleRate);
    const double as = 1 + ks / shelfQ + ks * ks;
    shelf = Section{};
    shelf.b0 = (shelfHigh + shelfMid * ks / shelfQ + ks * ks) / as;
    shelf.b1 = 2 * (ks * ks - shelfHigh) / as;
    shelf.b2 = (shelfHigh - shelfMid * ks / shelfQ + ks * ks) / as;
    shelf.a1 = 2 * (ks * ks - 1) / as;
    shelf.a2 = (1 - ks / shelfQ + ks * ks) / as;

    const double kh = std::tan(highpassCorner / sampleRate);
    const double ah = 1 + kh / highpassQ + kh * kh;
    highpass = Section{};
    highpass.b0 = 1;
    highpass.b1 = -2;
    highpass.b2 = 1;
    highpass.a1 = 2 * (kh * kh - 1) / ah;
    highpass.a2 = (1 - kh / highpassQ + kh * kh) / ah;
}

// The per-sample loop, specialised for the channel count and for whether the gate is fed, so
// that the filter state lives in registers and nothing but the arithmetic stays in the loop.
template <int numChannels, bool feedsGate>
double run(LevelMatch::Detector& detector, float* const* channels, int numSamples, double mean, double count,
           double span, double* fast, double fastCoeff) {
    Section shelf[numChannels > 0 ? numChannels : 1];
    Section highpass[numChannels > 0 ? numChannels : 1];
    const float* in[numChannels > 0 ? numChannels : 1] = {};
    for (int c = 0; c < numChannels; ++c) {
        shelf[c] = detector.shelf[c];
        highpass[c] = detector.highpass[c];
        in[c] = channels[c];
    }
    double gate = feedsGate ? *fast : 0.0;

    // Settled (count at span), the weight stands still and a product takes the place of the
    // division.
    const double weight = 1 / span;
    for (int i = 0; i < numSamples; ++i) {
        double e = 0;
        for (int c = 0; c < numChannels; ++c) {
            const double y = highpass[c].tick(shelf[c].tick(static_cast<double>(in[c][i])));
            e += y * y;
        }
        if (feedsGate)
            gate += fastCoeff * (e - gate);
        if (count < span) {
            count = std::min(span, count + 1);
            mean += (e - mean) / count;
        } else {
            mean += (e - mean) * weight;
        }
    }

    for (int c = 0; c < numChannels; ++c) {
        detector.shelf[c] = shelf[c];
        detector.highpass[c] = highpass[c];
    }
    if (feedsGate)
        *fast = gate;
    return mean;
}

#if LEVELMATCH_PAIRED
// Both channels' sections side by side in one register each, the first channel in the low
// lane: the same multiplications, additions and subtractions in the same order as
// Section::tick on each channel alone (and no fused multiply-add, which SSE2 does not have),
// so every figure comes out bit for bit as from the channel-by-channel loop above.
struct SectionPair {
    __m128d b0, b1, b2, a1, a2, z1, z2;

    SectionPair(const Section& l, const Section& r)
        : b0(_mm_set_pd(r.b0, l.b0)), b1(_mm_set_pd(r.b1, l.b1)), b2(_mm_set_pd(r.b2, l.b2)),
          a1(_mm_set_pd(r.a1, l.a1)), a2(_mm_set_pd(r.a2, l.a2)), z1(_mm_set_pd(r.z1, l.z1)),
          z2(_mm_set_pd(r.z2, l.z2)) {}

    __m128d tick(__m128d x) {
        const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), z1);
        z1 = _mm_sub_pd(_mm_add_pd(z2, _mm_mul_pd(b1, x)), _mm_mul_pd(a1, y));
        z2 = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
        return y;
    }

    // Only the state moves; the coefficients are left as they are.
    void storeState(Section& l, Section& r) const {
        _mm_storel_pd(&l.z1, z1);
        _mm_storeh_pd(&r.z1, z1);
        _mm_storel_pd(&l.z2, z2);
        _mm_storeh_pd(&r.z2, z2);
    }
};

template <bool feedsGate>
double runPair(LevelMatch::Detector& detector, float* const* channels, int numSamples, double mean, double count,
               double span, double* fast, double fastCoeff) {
    SectionPair shelf(detector.shelf[0], detector.shelf[1]);
    SectionPair highpass(detector.highpass[0], detector.highpass[1]);
    const float* left = channels[0];
    const float* right = channels[1];
    double gate = feedsGate ? *fast : 0.0;

    // As in the channel loop: settled, a product instead of the division.
    const double weight = 1 / span;
    for (int i = 0; i < numSamples; ++i) {
        const __m128d x = _mm_set_pd(static_cast<double>(right[i]), static_cast<double>(left[i]));
        const __m128d y = highpass.tick(shelf.tick(x));
        const __m128d p = _mm_mul_pd(y, y);
        // (0 + y0²) + y1² as in the channel loop; adding y0² to +0 gives y0² itself (a square
        // is never −0), so the leading zero is left out.
        const double e = _mm_cvtsd_f64(p) + _mm_cvtsd_f64(_mm_unpackhi_pd(p, p));
        if (feedsGate)
            gate += fastCoeff * (e - gate);
        if (count < span) {
            count = std::min(span, count + 1);
            mean += (e - mean) / count;
        } else {
            mean += (e - mean) * weight;
        }
    }

    shelf.storeState(detector.shelf[0], detector.shelf[1]);
    highpass.storeState(detector.highpass[0], detector.highpass[1]);
    if (feedsGate)
        *fast = gate;
    return mean;
}
#endif

template <bool feedsGate>
double runChannels(LevelMatch::Detector& detector, float* const* channels, int numChannels, int numSamples,
                   double mean, double count, double span, double* fast, double fastCoeff) {
    if (numChannels >= 2) {
#if LEVELMATCH_PAIRED
        return runPair<feedsGate>(detector, channels, numSamples, mean, count, span, fast, fastCoeff);
#else
        return run<2, feedsGate>(detector, channels, numSamples, mean, count, span, fast, fastCoeff);
#endif
    }
    if (numChannels == 1)
        return run<1, feedsGate>(detector, channels, numSamples, mean, count, span, fast, fastCoeff);
    return run<0, feedsGate>(detector, channels, numSamples, mean, count, span, fast, fastCoeff);
}

// Moves gain towards target sample by sample and scales the first two channels with it.
double glide(float* const* channels, int numChannels, int numSamples, double gain, double target,
             double coeff) {
    if (numChannels <= 0) {
        for (int i = 0; i < numSamples; ++i)
            gain += coeff * (target - gain);
        return gain;
    }
    float* left = channels[0];
    if (numChannels >= 2) {
        float* right = channels[1];
        for (int i = 0; i < numSamples; ++i) {
            gain += coeff * (target - gain);
            left[i] = static_cast<float>(left[i] * gain);
            right[i] = static_cast<float>(right[i] * gain);
        }
    } else {
        for (int i = 0; i < numSamples; ++i) {
            gain += coeff * (target - gain);
            left[i] = static_cast<float>(left[i] * gain);
        }
    }
    return gain;
}

// A stage's glide while nothing moves its frame; nothing at all while both the target and the
// gain are exactly 1.
void settle(float* const* channels, int numChannels, int numSamples, double& gain, double target, double coeff) {
    if (target == 1 && gain == 1)
        return;
    gain = glide(channels, numChannels, numSamples, gain, target, coeff);
}

// At a cell end: a gain that has all but arrived is there.
void arrive(double& gain, double target) {
    if (std::abs(target - gain) < 1e-6)
        gain = target;
}

// The first two channels' pointers moved on to sample `from`.
struct Piece {
    float* p[2] = {nullptr, nullptr};
    Piece(float* const* channels, int numChannels, int from) {
        for (int c = 0; c < std::min(numChannels, 2); ++c)
            p[c] = channels[c] + from;
    }
};

} // namespace

void LevelMatch::Detector::tune(double sampleRate) {
    for (int c = 0; c < 2; ++c)
        weight(shelf[c], highpass[c], sampleRate);
}

double LevelMatch::Detector::measure(float* const* channels, int numChannels, int numSamples, double mean,
                                     double count, double span, double* fast, double fastCoeff) {
    if (fast != nullptr)
        return runChannels<true>(*this, channels, numChannels, numSamples, mean, count, span, fast, fastCoeff);
    return runChannels<false>(*this, channels, numChannels, numSamples, mean, count, span, nullptr, 0);
}

double LevelMatch::matchGain(double p, double q) {
    if (!(p >= figureFloor) || !(q >= figureFloor))
        return 1;
    const float gain = static_cast<float>(std::sqrt(p / q));
    if (std::isnan(gain))
        return 1;
    return static_cast<double>(std::clamp(gain, lowestGain, highestGain));
}

void LevelMatch::prepare(double sampleRate) {
    span = 1.5 * sampleRate;
    fast = 0;
    fastCoeff = 1 - std::exp(-1 / (0.02 * sampleRate));
    gainCoeff = 1 - std::exp(-1 / (0.05 * sampleRate));
    youngCoeff = 1 - std::exp(-1 / (0.008 * sampleRate));
    restartGap = static_cast<int>(0.05 * sampleRate);
    decideAfter = static_cast<int>(0.003 * sampleRate);
    blendSpan = static_cast<int>(0.4 * sampleRate);
    youngSamples = static_cast<int>(0.15 * sampleRate);
    trustAfter = static_cast<int>(0.03 * sampleRate);
    attackHold = static_cast<int>(0.025 * sampleRate);
    attackEase = static_cast<int>(0.1 * sampleRate);
    peakDecay = std::exp(-gridSize / (3.0 * sampleRate));
    netRelease = 1 - std::exp(-1 / (0.05 * sampleRate));
    sinceChange = restartGap;
    restartDue = false;
    forgetPeaks();
    heard = false;
    fromSilence = false;
    alignedPower = pendingAligned = heardAfter = 0;
    alignedDetector.tune(sampleRate);
    if (count <= 0) {
        age = 0;
        anchored = false;
    }
    inputDetector.tune(sampleRate);
    beforeDetector.tune(sampleRate);
    afterDetector.tune(sampleRate);
    count = std::min(count, span);
    // The grid starts afresh: a new cell begins from the figures as they stand.
    phase = 0;
    cellCount = count;
    pendingInput = inputPower;
    pendingBefore = beforePower;
    pendingAfter = afterPower;
    clock = 0;
    lastMoved = -(1LL << 40);
    following = false;
    currentLevel = figureOutput * boost;
    std::fill(std::begin(level), std::end(level), currentLevel);
    cutLevel = currentLevel;
}

void LevelMatch::forgetPeaks() {
    inputPeak = outputPeak = peakRatio = 0;
    cellPeak = outputCellPeak = 0;
    netGain = 1;
}

void LevelMatch::restart() {
    // Everything measured so far belongs to the old setting: the cell under way starts over
    // too, on all three points alike.
    anchored = count > 0;
    anchorBoost = boost;
    anchorCut = cut;
    // The boost moves fast now, and the after figure must know how loud it made the clip
    // stage's input: from here on it follows the level.
    following = following || anchored;
    fromSilence = !heard || !accepted;
    count = 0;
    cellCount = 0;
    pendingInput = inputPower;
    pendingBefore = beforePower;
    pendingAfter = afterPower;
    age = 0;
}

double LevelMatch::aim(double fresh, double anchor, int windowAge, bool* ownRatio) const {
    if (ownRatio != nullptr)
        *ownRatio = false;
    if (!anchored || windowAge >= blendSpan)
        return fresh;
    if (windowAge < decideAfter)
        return anchor;
    constexpr double disagree = 1.4125375446227544; // 3 dB
    const double r = fresh / anchor;
    if (r > disagree || r < 1 / disagree) {
        if (ownRatio != nullptr)
            *ownRatio = true;
        return fresh;
    }
    return anchor * std::pow(r, static_cast<double>(windowAge) / blendSpan);
}

double LevelMatch::attackAllowance(int windowAge) const {
    constexpr double allowance = 0.7943282347242815; // -2 dB
    if (windowAge <= attackHold)
        return allowance;
    if (windowAge >= attackEase)
        return 1;
    return std::pow(allowance, static_cast<double>(attackEase - windowAge) / (attackEase - attackHold));
}

double LevelMatch::aimCut(double own, int windowAge) const {
    bool ownRatio = false;
    const double aimed = aim(own, anchorCut, windowAge, &ownRatio);
    return fromSilence && ownRatio ? aimed * attackAllowance(windowAge) : aimed;
}

void LevelMatch::follow(const Path& outputGain, int delay, bool settingsMoved) {
    output = outputGain;
    clipDelay = std::clamp(delay, 0, ringSize - longestChunk - 1);
    if (settingsMoved) {
        if (sinceChange >= restartGap)
            restart();
        else
            restartDue = true;
        sinceChange = 0;
    }
}

void LevelMatch::begin(float* const* channels, int numChannels, int numSamples, bool isActive) {
    active = isActive;

    // Take over the figures of a restored state, unless the state thread is in the middle of
    // writing them; then try again at the next chunk instead of waiting.
    const int seq = restoredSeq.load(std::memory_order_acquire);
    if (seq != adoptedSeq && (seq & 1) == 0 && !holdRestore) {
        double figures[3];
        for (int k = 0; k < 3; ++k)
            figures[k] = restoredFigures[k].load(std::memory_order_acquire);
        if (restoredSeq.load(std::memory_order_acquire) != seq) {
            // Written to meanwhile: tried again at the next chunk.
        } else if (adoptedSeq = seq; !(figures[0] > 0) && heard) {
            // A state without figures (or with figures refused as no signal's) while this
            // instance plays (it has heard audio since it was last reset): the gains stay where
            // the audio has put them, and the window starts afresh as after any change.
            restart();
        } else {
            inputPower = figures[0];
            beforePower = figures[1];
            afterPower = figures[2];
            // Restored figures start the gains where they belong; the audio now playing is
            // measured afresh against them and decides within a beat whether they were right.
            count = 0;
            age = 0;
            // They were measured at the restored setting's output gain, where the output is heading.
            figureOutput = output.target > 0 ? output.target : 1;
            if (active) {
                boost = std::max(matchGain(inputPower, beforePower), 1.0);
                cut = std::min(matchGain(inputPower, afterPower), 1.0);
            } else {
                boost = cut = 1;
            }
            // The after figure was measured with the clip stage's input at this level.
            cutLevel = figureOutput * boost;
            anchored = inputPower > 0;
            following = following || anchored;
            fromSilence = !heard || !accepted;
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

    const int n = std::min(numChannels, 2);
    for (int from = 0; from < numSamples;) {
        const int length = std::min(numSamples - from, gridSize - phase);
        const Piece piece(channels, n, from);
        pendingInput = inputDetector.measure(piece.p, n, length, pendingInput, cellCount, span, &fast, fastCoeff);
        cellCount = std::min(cellCount + length, span);
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < length; ++i)
                cellPeak = std::max(cellPeak, static_cast<double>(std::fabs(piece.p[c][i])));
        from += length;
        phase += length;
        if (phase < gridSize)
            break;
        phase = 0;
        const double peak = cellPeak;
        cellPeak = 0;

        // Silence gate: pauses leave the figures and the count alone, so the gains hold.
        accepted = fast > gateFloor && std::isfinite(pendingInput);
        if (accepted) {
            inputPower = pendingInput;
            count = cellCount;
            heard = true;
            // The window ages only on music: not on the fading tail before the gate shuts,
            // nor on anything far under the peaks it has heard, so that a change in a pause
            // is still young when the music comes back.
            if (!anchored || peak > 0.1 * inputPeak)
                age = std::min(age + gridSize, blendSpan);
            if (std::isfinite(peak))
                inputPeak = std::max(inputPeak * peakDecay, peak);
        }
        pendingInput = inputPower;
        cellCount = count;

        // A non-finite sample poisons the filter state; start the detector afresh.
        if (!std::isfinite(fast)) {
            fast = 0;
            inputDetector.tune(span / 1.5);
        }

        // A run of changes that has gone still restarts the window at its end.
        sinceChange = std::min(sinceChange + gridSize, restartGap);
        if (restartDue && sinceChange >= restartGap) {
            restartDue = false;
            restart();
        }

        Mark& mark = marks[markCount < markCapacity ? markCount++ : markCapacity - 1];
        mark = {inputPower, count, accepted, age};
    }
}

double LevelMatch::boostCell(float* const* channels, int numChannels, int from, int numSamples, double input,
                             double cellStart, int windowAge) {
    const int n = std::min(numChannels, 2);
    // The boost's glide is heard in the after figure for the whole span: on a fresh start it
    // keeps its usual pace, so that a held setting settles as it always has. (Coming up too
    // slowly is never a burst; the cut comes down fast.)
    const double coeff = windowAge < youngSamples && anchored ? youngCoeff : gainCoeff;
    const bool moving = output.remaining > 0 || static_cast<double>(output.current) != figureOutput;
    if (!moving) {
        const Piece piece(channels, n, from);
        pendingBefore = beforeDetector.measure(piece.p, n, numSamples, pendingBefore, cellStart, span, nullptr, 0);
        const double target = active ? aim(std::max(matchGain(input, beforePower), 1.0), anchorBoost, windowAge) : 1.0;
        const double o = figureOutput;
        if (!following || (target == 1 && boost == 1)) {
            settle(piece.p, n, numSamples, boost, target, coeff);
            note(from, numSamples, o * boost);
            return target;
        }
        // Once the output gain has moved, the after figure follows the clip stage's input level
        // as it is, the boost's glide included.
        for (int i = from; i < from + numSamples; ++i) {
            boost += coeff * (target - boost);
            for (int c = 0; c < n; ++c)
                channels[c][i] = static_cast<float>(channels[c][i] * boost);
            note(i, 1, o * boost);
        }
        return target;
    }

    // Sample by sample while the output gain moves: the figure is re-expressed at each
    // sample's gain before that sample is measured, and the boost absorbs the move as far as
    // its limits let it (once it stands for something measured).
    const bool absorbs = active && (chunkCount > 0 || anchored);
    // (Before anything has been measured, a gain other than 1 is only where the output starts.)
    following = following || chunkCount > 0 || anchored;
    double target = 1;
    for (int i = from; i < from + numSamples; ++i) {
        const double o = output.next();
        if (o != figureOutput && o > 0 && figureOutput > 0) {
            const double f = o / figureOutput;
            beforePower *= f * f;
            pendingBefore *= f * f;
            figureOutput = o;
            if (absorbs) {
                boost = std::clamp(boost / f, 1.0, static_cast<double>(highestGain));
                anchorBoost = std::clamp(anchorBoost / f, 1.0, static_cast<double>(highestGain));
            }
        }
        const Piece one(channels, n, i);
        pendingBefore = beforeDetector.measure(one.p, n, 1, pendingBefore, cellStart, span, nullptr, 0);
        cellStart = std::min(cellStart + 1, span);
        target = active ? aim(std::max(matchGain(input, beforePower), 1.0), anchorBoost, windowAge) : 1.0;
        boost += coeff * (target - boost);
        for (int c = 0; c < n; ++c)
            channels[c][i] = static_cast<float>(channels[c][i] * boost);
        note(i, 1, o * boost);
    }
    return target;
}

void LevelMatch::note(int from, int numSamples, double gain) {
    const long long at = clock + from;
    if (gain != currentLevel) {
        currentLevel = gain;
        lastMoved = at;
    }
    for (int i = 0; i < numSamples; ++i)
        level[(at + i) & ringMask] = gain;
}

double LevelMatch::cutCell(float* const* channels, int numChannels, int from, int numSamples, double input,
                         double cellStart, int windowAge) {
    const int n = std::min(numChannels, 2);
    const double coeff = windowAge < youngSamples ? youngCoeff : gainCoeff;
    const long long read = clock + from - clipDelay;
    const bool moving = following && (read <= lastMoved || level[read & ringMask] != cutLevel);
    if (!following)
        cutLevel = level[(read + numSamples - 1) & ringMask];
    if (!moving) {
        const Piece piece(channels, n, from);
        pendingAfter = afterDetector.measure(piece.p, n, numSamples, pendingAfter, cellStart, span, nullptr, 0);
        if (fresh) {
            // A fresh start. The input figure runs one latency ahead of the after figure, which
            // averages the silence the latency holds before the first sound reaches it: for
            // the first moments their ratio would let the first beats through too loud. The
            // cut then follows the input as it lines up with this stage instead, both over
            // the same samples.
            // (measure only reads the samples.)
            const Piece in(const_cast<float* const*>(aligned), n, from);
            pendingAligned = alignedDetector.measure(in.p, n, numSamples, pendingAligned, cellStart, span, nullptr, 0);
            const double allowance = attackAllowance(windowAge);
            double target = active ? std::min(matchGain(alignedPower, afterPower), 1.0) * allowance : 1.0;
            if (active && !(afterPower >= figureFloor) && cellMix >= figureFloor) {
                // Nothing has reached the cut yet, but the mix before the clip stage has begun:
                // the first sound is on its way, one clip delay out. The cut meets it with the
                // gain the mix calls for (the input figure runs ahead and holds more of the
                // sound, so this errs on the loud side; the boost is still at 1 this early)
                // instead of at 1.
                target = std::min(matchGain(input, cellMix), 1.0) * allowance;
                cut = target;
            }
            settle(piece.p, n, numSamples, cut, target, coeff);
            return target;
        }
        const double target = active ? aimCut(std::min(matchGain(input, afterPower), 1.0), windowAge) : 1.0;
        settle(piece.p, n, numSamples, cut, target, coeff);
        return target;
    }

    // The clip stage's input level moved one clip delay ago (the output gain, beyond what the
    // boost absorbed, or the boost itself): the after figure follows it, and the cut takes it
    // back, so that the output stays where it was until the measurement says otherwise.
    const bool absorbs = active && (chunkCount > 0 || anchored);
    double target = 1;
    for (int i = from; i < from + numSamples; ++i) {
        const double now = level[(clock + i - clipDelay) & ringMask];
        if (now != cutLevel && now > 0 && cutLevel > 0) {
            const double f = now / cutLevel;
            afterPower *= f * f;
            pendingAfter *= f * f;
            cutLevel = now;
            if (absorbs) {
                cut = std::clamp(cut / f, static_cast<double>(lowestGain), 1.0);
                anchorCut = std::clamp(anchorCut / f, static_cast<double>(lowestGain), 1.0);
            }
        }
        const Piece one(channels, n, i);
        pendingAfter = afterDetector.measure(one.p, n, 1, pendingAfter, cellStart, span, nullptr, 0);
        cellStart = std::min(cellStart + 1, span);
        target = active ? aimCut(std::min(matchGain(input, afterPower), 1.0), windowAge) : 1.0;
        cut += coeff * (target - cut);
        for (int c = 0; c < n; ++c)
            channels[c][i] = static_cast<float>(channels[c][i] * cut);
    }
    return target;
}

void LevelMatch::net(float* const* channels, int numChannels, int from, int numSamples, bool guards, bool ends,
                     bool accepted) {
    const int n = std::min(numChannels, 2);
    if (guards || netGain != 1) {
        const double limit = peakRatio * inputPeak * 1.1885022274370185; // 1.5 dB
        double g = netGain;
        for (int i = from; i < from + numSamples; ++i) {
            double m = 0;
            for (int c = 0; c < n; ++c)
                m = std::max(m, static_cast<double>(std::fabs(channels[c][i])));
            if (guards && limit > 0 && m * g > limit)
                g = limit / m;
            else {
                g += netRelease * (1 - g);
                if (std::abs(1 - g) < 1e-6)
                    g = 1;
            }
            for (int c = 0; c < n; ++c)
                channels[c][i] = static_cast<float>(channels[c][i] * g);
        }
        netGain = std::isfinite(g) ? g : 1;
    }

    // The output's peak level over the cell, taken over at the cell's end when the input's was.
    for (int c = 0; c < n; ++c)
        for (int i = from; i < from + numSamples; ++i)
            outputCellPeak = std::max(outputCellPeak, static_cast<double>(std::fabs(channels[c][i])));
    if (!ends)
        return;
    if (accepted && std::isfinite(outputCellPeak)) {
        outputPeak = std::max(outputPeak * peakDecay, outputCellPeak);
        // What the setting makes of its input, learnt while no change is under way.
        if (!guards && netGain == 1 && inputPeak > 1e-4)
            peakRatio = outputPeak / inputPeak;
    }
    outputCellPeak = 0;
}

void LevelMatch::apply(float* const* channels, int numChannels, int numSamples, bool final,
                       const float* const* alignedInput) {
    aligned = final ? alignedInput : nullptr;
    Detector& detector = final ? afterDetector : beforeDetector;
    double& figure = final ? afterPower : beforePower;
    double& pending = final ? pendingAfter : pendingBefore;
    double& gain = final ? cut : boost;

    // Cell by cell over the chunk, on the grid the input side went through in begin: each
    // piece is measured before the stage's own gain, on the same count progression as the
    // input, and glides towards the target taken at its cell's start; at a cell end the
    // stage's figure takes the cell over if the input's did.
    int cellPhase = chunkPhase;
    double cellStart = chunkCellCount;
    double input = chunkInput;
    int windowAge = chunkAge;
    int cell = 0;
    for (int from = 0; from < numSamples;) {
        const int length = std::min(numSamples - from, gridSize - cellPhase);
        // A fresh start's young window (nothing known before it, nothing restored).
        fresh = aligned != nullptr && !anchored && !following && windowAge < youngSamples;
        if (!final)
            mixLevel[std::min(cell, markCapacity)] = beforePower;
        else
            cellMix = mixLevel[std::min(cell, markCapacity)];
        const double target = final ? cutCell(channels, numChannels, from, length, input, cellStart, windowAge)
                                    : boostCell(channels, numChannels, from, length, input, cellStart, windowAge);
        if (final) {
            const Mark& ending = marks[std::clamp(cell, 0, std::max(markCount - 1, 0))];
            const bool ends = cellPhase + length == gridSize;
            net(channels, numChannels, from, length, active && anchored && windowAge < trustAfter, ends,
                ending.accepted);
        }
        cellStart = std::min(cellStart + length, span);

        from += length;
        cellPhase += length;
        if (cellPhase < gridSize)
            break;
        cellPhase = 0;
        const Mark& mark = marks[std::clamp(cell, 0, std::max(markCount - 1, 0))];
        ++cell;
        if (!std::isfinite(pending))
            detector.tune(span / 1.5);
        else if (mark.accepted)
            figure = pending;
        pending = figure;
        if (fresh) {
            if (!std::isfinite(pendingAligned))
                alignedDetector.tune(span / 1.5);
            else if (mark.accepted) {
                // The first sound to reach the cut: it takes the gain that sound calls for at
                // once instead of gliding there from 1.
                if (active && !(heardAfter >= figureFloor) && afterPower >= figureFloor)
                    gain = std::min(matchGain(pendingAligned, afterPower), 1.0) * attackAllowance(windowAge);
                heardAfter = afterPower;
                alignedPower = pendingAligned;
            }
            pendingAligned = alignedPower;
        }
        cellStart = mark.count;
        input = mark.input;
        arrive(gain, target);
        windowAge = mark.age;
    }

    if (final) {
        clock += numSamples;
        publishedSeq.fetch_add(1);
        publishedFigures[0].store(inputPower, std::memory_order_release);
        publishedFigures[1].store(beforePower, std::memory_order_release);
        publishedFigures[2].store(afterPower, std::memory_order_release);
        publishedSeq.fetch_add(1);
        publishedAdoptedSeq.store(adoptedSeq, std::memory_order_release);
    }
}

void LevelMatch::restore(const double (&figures)[3]) {
    restoredSeq.fetch_add(1);
    for (int k = 0; k < 3; ++k)
        restoredFigures[k].store(figures[k], std::memory_order_release);
    restoredSeq.fetch_add(1);
}

void LevelMatch::read(double (&figures)[3]) const {
    double fallback[3] = {0, 0, 0};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int seq = restoredSeq.load(std::memory_order_acquire);
        if (seq & 1)
            continue;
        double restored[3];
        for (int k = 0; k < 3; ++k)
            restored[k] = restoredFigures[k].load(std::memory_order_acquire);
        if (restoredSeq.load(std::memory_order_acquire) != seq)
            continue;
        for (int k = 0; k < 3; ++k)
            fallback[k] = restored[k];

        // The audio thread has not yet published since taking these over: they are the figures.
        if (publishedAdoptedSeq.load(std::memory_order_acquire) != seq) {
            for (int k = 0; k < 3; ++k)
                figures[k] = restored[k];
            return;
        }

        const int pub = publishedSeq.load(std::memory_order_acquire);
        if (pub & 1)
            continue;
        double live[3];
        for (int k = 0; k < 3; ++k)
            live[k] = publishedFigures[k].load(std::memory_order_acquire);
        if (publishedSeq.load(std::memory_order_acquire) == pub) {
            for (int k = 0; k < 3; ++k)
                figures[k] = live[k];
            return;
        }
    }
    for (int k = 0; k < 3; ++k)
        figures[k] = fallback[k];
}
