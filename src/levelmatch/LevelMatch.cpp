#include "levelmatch/LevelMatch.h"

#include <algorithm>
#include <cmath>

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
constexpr float lowestGain = 0.06309148f;  // -24 dB
constexpr float highestGain = 15.85f;      // +24 dB
constexpr int ringMask = LevelMatch::ringSize - 1;
constexpr double guardMargin = 1.3335214321633240; // 2.5 dB
constexpr double guardFloor = 1e-3;                // -60 dB: nothing to guard against below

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

// A stage's glide while the output gain holds still; nothing at all while both the target and
// the gain are exactly 1.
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
    peakDecay = std::exp(-1 / (3.0 * sampleRate));
    releaseCoeff = 1 - std::exp(-1 / (0.05 * sampleRate));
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
}

void LevelMatch::begin(float* const* channels, int numChannels, int numSamples, bool isActive) {
    active = isActive;

    // Take over the figures of a restored state, unless the state thread is in the middle of
    // writing them; then try again at the next chunk instead of waiting.
    const int seq = restoredSeq.load(std::memory_order_acquire);
    if (seq != adoptedSeq && (seq & 1) == 0) {
        double figures[3];
        for (int k = 0; k < 3; ++k)
            figures[k] = restoredFigures[k].load(std::memory_order_acquire);
        if (restoredSeq.load(std::memory_order_acquire) == seq) {
            adoptedSeq = seq;
            inputPower = figures[0];
            beforePower = figures[1];
            afterPower = figures[2];
            // Restored figures count as a settled average; an empty input figure restarts it.
            count = inputPower > 0 ? span : 0;
            // They were measured at the restored setting's output gain, where the output is heading.
            outputRef = cutRef = output.target > 0 ? output.target : 1;
            ringMoving = 0;
            if (active) {
                boost = std::max(matchGain(inputPower, beforePower), 1.0);
                cut = std::min(matchGain(inputPower, afterPower), 1.0);
            } else {
                boost = cut = 1;
            }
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
    markCount = 0;

    const int n = std::min(numChannels, 2);
    for (int from = 0; from < numSamples;) {
        const int length = std::min(numSamples - from, gridSize - phase);
        const Piece piece(channels, n, from);
        pendingInput = inputDetector.measure(piece.p, n, length, pendingInput, cellCount, span, &fast, fastCoeff);
        cellCount = std::min(cellCount + length, span);
        from += length;
        phase += length;
        if (phase < gridSize)
            break;
        phase = 0;

        // Silence gate: pauses leave the figures and the count alone, so the gains hold.
        accepted = fast > gateFloor && std::isfinite(pendingInput);
        if (accepted) {
            inputPower = pendingInput;
            count = cellCount;
        }
        pendingInput = inputPower;
        cellCount = count;

        // A non-finite sample poisons the filter state; start the detector afresh.
        if (!std::isfinite(fast)) {
            fast = 0;
            inputDetector.tune(span / 1.5);
        }

        Mark& mark = marks[markCount < markCapacity ? markCount++ : markCapacity - 1];
        mark = {inputPower, count, accepted};
    }
}

void LevelMatch::follow(const Path& outputGain, int delay, bool settingsMoved) {
    output = outputGain;
    clipDelay = std::clamp(delay, 0, ringSize - 1);
    if (settingsMoved && active) {
        // The limit is taken when the guard arms, from the peaks before the change; further
        // changes while it is armed only extend its time.
        if (guardRemaining <= 0)
            guardLimit = peakHold > guardFloor ? peakHold * guardMargin : 0;
        if (guardLimit > 0)
            guardRemaining = span;
    }
}

void LevelMatch::apply(float* const* channels, int numChannels, int numSamples, bool final) {
    Detector& detector = final ? afterDetector : beforeDetector;
    double& figure = final ? afterPower : beforePower;
    double& pending = final ? pendingAfter : pendingBefore;
    double& gain = final ? cut : boost;

    // The stage's figure and gain move to the frame of the output gain at the chunk's end, so
    // that what was measured at the old gain counts as measured at the new one.
    if (!final) {
        Path end = output;
        if (end.remaining > 0)
            for (int i = 0; i < numSamples; ++i)
                end.next();
        const double o = end.current;
        if (o != outputRef && o > 0 && outputRef > 0) {
            const double r = o / outputRef;
            figure *= r * r;
            pending *= r * r;
            // (Before anything has been measured the gains stand for nothing yet.)
            if (active && chunkCount > 0)
                gain /= r;
            outputRef = o;
        }
        boostTracking = output.remaining > 0 || ringMoving > 0;
        // Held again: a boost below 1 (which the stage applied as 1) is 1.
        if (!boostTracking && gain < 1)
            gain = 1;
    } else {
        cutTracking = boostTracking || cutRef != outputRef || gain > 1;
        if (cutTracking && numSamples > 0) {
            const Step last = stepAt(numSamples - 1);
            const double u = unabsorbed(last);
            if (u != 1 && u > 0) {
                figure *= u * u;
                pending *= u * u;
                if (active && chunkCount > 0)
                    gain /= u;
            }
            cutRef = last.output;
        }
    }

    // Cell by cell over the chunk, on the grid the input side went through in begin: each
    // piece is measured before the stage's own gain, on the same count progression as the
    // input, and glides towards the target taken at its cell's start; at a cell end the
    // stage's figure takes the cell over if the input's did.
    const int n = std::min(numChannels, 2);
    int cellPhase = chunkPhase;
    double cellStart = chunkCellCount;
    double input = chunkInput;
    int cell = 0;
    if (!final && boostTracking) {
        // The cut stage sees each step one clip delay later: the last steps of the previous
        // chunk are kept aside (steady ones when that chunk held still), and this chunk's are
        // replayed. Only as many as this chunk's cut stage reaches are kept (a host sending
        // short blocks needs one or a few, not the whole delay's).
        const int reached = std::min(clipDelay, numSamples);
        for (int k = 0; k < reached; ++k)
            tail[k] = ringMoving > 0 ? ring[(ringPos - clipDelay + k) & ringMask]
                                     : Step{static_cast<float>(outputRef), static_cast<float>(boost * outputRef),
                                            static_cast<float>(boost)};
        replay = {output, boost, 1, chunkPhase, 0};
        boostRun = replay;
    }
    Replay cutRun = replay;

    for (int from = 0; from < numSamples;) {
        const int length = std::min(numSamples - from, gridSize - cellPhase);
        const Piece piece(channels, n, from);
        pending = detector.measure(piece.p, n, length, pending, cellStart, span, nullptr, 0);
        cellStart = std::min(cellStart + length, span);

        double target = active ? matchGain(input, figure) : 1.0;
        // While the output gain moves, the boost aims at its unlimited value and only what it
        // applies is limited: its gain times outputRef is then the level it intends for the
        // clip stage's input whatever the output gain does, and the cut can tell that level's
        // changes from the output gain's.
        if (final)
            target = std::min(target, 1.0);
        else if (!boostTracking)
            target = std::max(target, 1.0);

        if (!final) {
            boostAims[std::min(cell, markCapacity)] = target;
            if (cell == 0)
                replay.target = boostRun.target = target;
            boostStage(channels, numChannels, from, length, target);
        } else {
            cutStage(channels, numChannels, from, length, target, cutRun);
        }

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
        cellStart = mark.count;
        input = mark.input;
        // The boost's run arrives at its cell ends by itself.
        if (final || !boostTracking)
            arrive(gain, target);
    }

    if (!final && boostTracking) {
        boost = boostRun.gain;
        if (boostRun.phase == gridSize)
            arrive(boost, boostRun.target);
        ringMoving = output.remaining > 0 ? clipDelay + 1 : ringMoving - numSamples;
    }
    if (final)
        guard(channels, numChannels, numSamples);

    if (final) {
        publishedSeq.fetch_add(1);
        publishedFigures[0].store(inputPower, std::memory_order_release);
        publishedFigures[1].store(beforePower, std::memory_order_release);
        publishedFigures[2].store(afterPower, std::memory_order_release);
        publishedSeq.fetch_add(1);
        publishedAdoptedSeq.store(adoptedSeq, std::memory_order_release);
    }
}

LevelMatch::Step LevelMatch::steady() const {
    return {static_cast<float>(outputRef), static_cast<float>(boost * outputRef), static_cast<float>(boost)};
}

LevelMatch::Step LevelMatch::stepAt(int i) const {
    // The step the clip stage's input had one clip delay before the chunk's sample i.
    if (!boostTracking)
        return steady();
    if (i < clipDelay)
        return tail[i];
    Replay r = replay;
    Step step = steady();
    for (int j = 0; j <= i - clipDelay; ++j)
        step = r.next(*this);
    return step;
}

double LevelMatch::unabsorbed(const Step& step) const {
    // How much louder the clip stage's input is than at cutRef with the same intent: 1 while
    // the boost absorbs every change of the output gain, the change itself while the boost
    // stands at its limit.
    if (!active)
        return cutRef > 0 ? step.output / cutRef : 1;
    const double atRef = cutRef * std::clamp(static_cast<double>(step.intent) / cutRef, 1.0, (double)highestGain);
    const double now = static_cast<double>(step.output) * step.applied;
    return atRef > 0 ? now / atRef : 1;
}

LevelMatch::Step LevelMatch::Replay::next(const LevelMatch& m) {
    if (phase == gridSize) {
        // A cell end passed with the previous sample: the gain arrives if it all but has, and
        // the next cell's target takes over.
        phase = 0;
        arrive(gain, target);
        target = m.boostAims[std::min(++cell, markCapacity)];
    }
    ++phase;
    const double o = path.next();
    gain += m.gainCoeff * (target - gain);
    const double intent = gain * m.outputRef;
    const double applied = std::clamp(m.active && o > 0 ? intent / o : gain, 1.0, (double)highestGain);
    return {static_cast<float>(o), static_cast<float>(intent), static_cast<float>(applied)};
}

void LevelMatch::boostStage(float* const* channels, int numChannels, int from, int numSamples, double target) {
    if (!boostTracking) {
        const Piece piece(channels, numChannels, from);
        settle(piece.p, std::min(numChannels, 2), numSamples, boost, target, gainCoeff);
        return;
    }

    const int n = std::min(numChannels, 2);
    for (int i = from; i < from + numSamples; ++i) {
        const Step step = boostRun.next(*this);
        for (int c = 0; c < n; ++c)
            channels[c][i] = static_cast<float>(channels[c][i] * step.applied);
        ring[ringPos] = step;
        ringPos = (ringPos + 1) & ringMask;
    }
}

void LevelMatch::cutStage(float* const* channels, int numChannels, int from, int numSamples, double target,
                          Replay& r) {
    if (!cutTracking) {
        const Piece piece(channels, numChannels, from);
        settle(piece.p, std::min(numChannels, 2), numSamples, cut, target, gainCoeff);
        return;
    }

    // While the boost held its frame all chunk the reference was moved to it at the chunk's
    // start, and what is left unabsorbed is 1 but for the rounding of the steps' floats: then
    // it is exactly 1, so that the result does not depend on where the chunk ends.
    double held = 1;
    if (!boostTracking) {
        held = unabsorbed(steady());
        if (std::abs(held - 1) < 1e-6)
            held = 1;
    }
    double g = cut;
    const int n = std::min(numChannels, 2);
    for (int i = from; i < from + numSamples; ++i) {
        const double u = !boostTracking ? held : unabsorbed(i < clipDelay ? tail[i] : r.next(*this));
        g += gainCoeff * (target - g);
        const double applied = std::clamp(active && u > 0 ? g / u : g, (double)lowestGain, 1.0);
        for (int c = 0; c < n; ++c)
            channels[c][i] = static_cast<float>(channels[c][i] * applied);
    }
    cut = g;
}

void LevelMatch::guard(float* const* channels, int numChannels, int numSamples) {
    const int n = std::min(numChannels, 2);
    if (!active)
        guardRemaining = 0;
    double hold = peakHold;
    if (guardRemaining <= 0 && guardGain == 1) {
        for (int i = 0; i < numSamples; ++i) {
            double m = 0;
            for (int c = 0; c < n; ++c)
                m = std::max(m, static_cast<double>(std::fabs(channels[c][i])));
            hold = std::max(m, hold * peakDecay);
        }
        peakHold = std::isfinite(hold) ? hold : 0;
        return;
    }

    double gg = guardGain;
    for (int i = 0; i < numSamples; ++i) {
        double m = 0;
        for (int c = 0; c < n; ++c)
            m = std::max(m, static_cast<double>(std::fabs(channels[c][i])));
        if (guardRemaining > 0 && m * gg > guardLimit)
            gg = guardLimit / m;
        else {
            gg += releaseCoeff * (1 - gg);
            if (std::abs(1 - gg) < 1e-6)
                gg = 1;
        }
        if (guardRemaining > 0)
            guardRemaining -= 1;
        for (int c = 0; c < n; ++c)
            channels[c][i] = static_cast<float>(channels[c][i] * gg);
        hold = std::max(m * gg, hold * peakDecay);
    }
    guardGain = std::isfinite(gg) ? gg : 1;
    peakHold = std::isfinite(hold) ? hold : 0;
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
