#pragma once

// ov::Colour and ov::Lane — one drive path for one channel.
//
// A lane runs hp1 → hp2 → lp → the active colour slot (plus the fading one during a 20 ms
// crossfade) → body. tune() runs once per sub-block of n <= 32 samples, tick() once per sample.
//
// The smoothing step glide = 1 − e^(−32/(0.02·fs)) belongs to 32-sample sub-blocks, but tune
// runs once per sub-block of any length n <= 32, so short sub-blocks would glide up to 32 times
// faster than 20 ms. Here each tune uses the step
// for its own n, 1 − e^(−n/(0.02·fs)) (cached per n), for the drive, low-cut and high-cut glides
// alike; for n = 32 it is glide itself, so 32-sample sub-blocks glide exactly by it.
// `glide` keeps its meaning: the step of a full 32-sample sub-block.

#include <cstdint>
#include <cstring>

#include "dsp/Biquad.h"
#include "dsp/Kernel.h"
#include "dsp/Memo.h"
#include "dsp/Rate4.h"
#include "dsp/Simd.h"

namespace ov {

// Two second-order sections in the first two lanes of a vector: lane by lane exactly the
// arithmetic of Biquad::tick, at the cost of one.
struct SectionPair {
    simd::f4 b0, b1, b2, a1, a2, z1, z2;

    SectionPair() = default;
    SectionPair(const Biquad& l, const Biquad& r)
        : b0(simd::two(l.b0, r.b0)), b1(simd::two(l.b1, r.b1)), b2(simd::two(l.b2, r.b2)), a1(simd::two(l.a1, r.a1)),
          a2(simd::two(l.a2, r.a2)), z1(simd::two(l.z1, r.z1)), z2(simd::two(l.z2, r.z2)) {}

    simd::f4 tick(simd::f4 x) {
        using namespace simd;
        const f4 y = add(mul(b0, x), z1);
        z1 = sub(add(z2, mul(b1, x)), mul(a1, y));
        z2 = sub(mul(b2, x), mul(a2, y));
        return y;
    }

    // The state back into the two sections (the coefficients are theirs already).
    void store(Biquad& l, Biquad& r) const {
        l.z1 = simd::first(z1);
        r.z1 = simd::second(z1);
        l.z2 = simd::first(z2);
        r.z2 = simd::second(z2);
    }
};

// Four second-order sections, one in each lane of a vector: the same arithmetic as SectionPair.
struct SectionQuad : SectionPair {
    SectionQuad(const Biquad* const (&s)[4]) {
        using simd::four;
        b0 = four(s[0]->b0, s[1]->b0, s[2]->b0, s[3]->b0);
        b1 = four(s[0]->b1, s[1]->b1, s[2]->b1, s[3]->b1);
        b2 = four(s[0]->b2, s[1]->b2, s[2]->b2, s[3]->b2);
        a1 = four(s[0]->a1, s[1]->a1, s[2]->a1, s[3]->a1);
        a2 = four(s[0]->a2, s[1]->a2, s[2]->a2, s[3]->a2);
        z1 = four(s[0]->z1, s[1]->z1, s[2]->z1, s[3]->z1);
        z2 = four(s[0]->z2, s[1]->z2, s[2]->z2, s[3]->z2);
    }

    // Lane k's state back into its section.
    void store(int k, Biquad& s) const {
        float a[4], b[4];
        simd::toArray(z1, a);
        simd::toArray(z2, b);
        s.z1 = a[k];
        s.z2 = b[k];
    }
};

struct Colour {
    Biquad pre;           // bell before the shaper, mode 2 only
    Biquad post;          // low-pass after the DC blocker, modes 1, 2, 3
    Rate4 shaper;         // the oversampled curve
    float dcPrev = 0;     // the shaper's previous output
    float dcState = 0;    // the DC blocker's previous output
    float trim = 1;       // linear output gain of the mode
    float driveDb = 0;    // modeDrive of the slot's mode
    float driveStart = 1; // drive gain before the first sample of the sub-block
    float driveStep = 0;  // change of the drive gain across the sub-block
    int mode = -1;        // the mode the slot is set up for, −1 when none
    Memo driveGain;       // the drive gain of the last drive value (for driveDb)

    // One sample through the slot; ramp = (j + 1)/n.
    inline float tick(float x, float ramp, float dcPole, const Kernel& kernel);

    // A whole sub-block of n <= 32 samples, stage by stage (pre, shaper, DC blocker, post,
    // trim): per sample the same arithmetic as tick. ramp[j] = (j + 1)/n.
    inline void render(const float* x, const float* ramp, float* out, int n, float dcPole, const Kernel& kernel);
    // The two halves of render: pre and shaper into `shaped`, then the DC blocker, post filter
    // and trim from `shaped` into out.
    inline void shape(const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel);
    // shape without the pre bell: x has been through it already where the mode has one.
    inline void curve(const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel);
    inline void finish(const float* shaped, float* out, int n, float dcPole);
    // One sample of finish.
    inline float finishOne(float y, float dcPole) {
        const float e = (y - dcPrev) + dcPole * dcState;
        dcState = e;
        dcPrev = y;
        return ((mode & ~4) != 0 ? post.tick(e) : e) * trim;
    }

    // Sets the slot up for mode m (0..4) at the given sample rate, with frequencies limited to
    // fmax = 0.49·fs. pre's state and the shaper are left as they are.
    void setup(int mode, float fmax, double sampleRate);

    // The initial state: pass-through sections, zeroed shaper, trim 1, driveStart 1, mode −1.
    void reset();
};

struct Lane {
    Biquad hp1, hp2;          // high-pass pair at the low cut (24 dB/octave)
    Biquad lp;                // low-pass at the high cut
    Biquad body;              // 361 Hz bell with the dip gain
    Colour colours[2];        // the two slots
    int activeSlot = 0;       // the slot that is heard
    int fadeLeft = 0;         // crossfade samples still to run
    int fadeLength = 1;       // crossfade length in samples
    int n = 1;                // length of the current sub-block
    float currentDrive = 0;   // smoothed drive, 0..1
    float currentLow = 0;     // smoothed low cut in Hz
    float currentHigh = 0;    // smoothed high cut in Hz
    float dcPole = 0;         // pole of the DC blockers
    float glide = 0;          // smoothing step of a 32-sample sub-block
    bool tuned = false;       // false until the first tune after a reset

    // Once per sub-block, before its samples: sampleRate in Hz, low/high cut targets in Hz, mode
    // 0..4, drive in percent 0..100, dip in dB, n = 1..32 samples in the sub-block.
    void tune(double sampleRate, float low, float high, int mode, float drive, float dip, int n);

    // One sample; j = 0..n − 1 is its index inside the sub-block.
    inline float tick(float x, const Kernel& kernel, int j);

    // The whole sub-block of n samples (the n of the last tune), stage by stage over the block:
    // the high-passes and the low-pass, then each slot, the crossfade and the body. Every
    // sample sees the same arithmetic as n calls of tick would give it; only the order in
    // which the stages take their turns differs.
    inline void render(const float* x, float* out, const Kernel& kernel);

    // Two lanes at once (the two channels of one lane, tuned to the same sub-block length):
    // exactly two renders, with the independent recursions of the two lanes interleaved.
    static inline void renderPair(Lane& a, Lane& b, const float* xa, const float* xb, float* outA, float* outB,
                                  const Kernel& kernel);

    // Four lanes at once (lanes A and B of both channels, all tuned to the same sub-block
    // length): exactly four renders, the four lanes' filters side by side in one vector each.
    // Falls back to two renderPairs when a crossfade runs or the sub-block is too short.
    static inline void renderQuad(Lane* const (&lanes)[4], const float* const (&in)[4], float* const (&out)[4],
                                  const Kernel& kernel);

    // Back to the initial state.
    void reset();

    // The two channels of a lane are tuned with the same targets; while their tuning state is
    // the same bit for bit, the second can take the first's tune instead of working it out:
    // `twin` tells, before the first is tuned, whether the second's state is the same, and
    // `take` copies what a tune writes (the first must not have switched slots in its tune).
    bool twin(const Lane& other) const;
    void take(const Lane& tuned);

private:
    // The smoothing step for a sub-block of `length` samples (see the note at the top).
    float glideStep(int length);

    // The section inputs of the last tune: a section whose input stands still keeps its
    // coefficients instead of working out the same ones again.
    Watch lowCut, highCut, dipGain;
    double glideRate = 0;   // the sample rate glide was set up for
    int stepLength = 0;     // the sub-block length `step` belongs to, 0 when none
    float step = 0;         // the cached step for stepLength
};

inline float Colour::tick(float x, float ramp, float dcPole, const Kernel& kernel) {
    if (mode == 2)
        x = pre.tick(x);
    const float y = shaper.render(x, kernel, mode, driveStart + driveStep * ramp);
    float e = (y - dcPrev) + dcPole * dcState;
    dcState = e;
    dcPrev = y;
    if ((mode & ~4) != 0)
        e = post.tick(e);
    return e * trim;
}

inline void Colour::shape(const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel) {
    float filtered[32];
    if (mode == 2) {
        Biquad q = pre;
        for (int j = 0; j < n; ++j)
            filtered[j] = q.tick(x[j]);
        pre = q;
        x = filtered;
    }
    curve(x, ramp, shaped, n, kernel);
}

inline void Colour::curve(const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel) {
    float drive[32];
    for (int j = 0; j < n; ++j)
        drive[j] = driveStart + driveStep * ramp[j];
    shaper.render(x, drive, shaped, n, kernel, mode);
}

inline void Colour::finish(const float* shaped, float* out, int n, float dcPole) {
    // The DC blocker, the post filter and the trim in one pass: separate recursions, so one
    // sample's post filter overlaps the next sample's DC blocker.
    float previous = dcPrev, state = dcState;
    const float gain = trim;
    if ((mode & ~4) != 0) {
        Biquad q = post;
        for (int j = 0; j < n; ++j) {
            const float e = (shaped[j] - previous) + dcPole * state;
            state = e;
            previous = shaped[j];
            out[j] = q.tick(e) * gain;
        }
        post = q;
    } else {
        for (int j = 0; j < n; ++j) {
            const float e = (shaped[j] - previous) + dcPole * state;
            state = e;
            previous = shaped[j];
            out[j] = e * gain;
        }
    }
    dcPrev = previous;
    dcState = state;
}

inline void Colour::render(const float* x, const float* ramp, float* out, int n, float dcPole,
                           const Kernel& kernel) {
    float shaped[32];
    shape(x, ramp, shaped, n, kernel);
    finish(shaped, out, n, dcPole);
}

inline void Lane::render(const float* x, float* out, const Kernel& kernel) {
    if (n < 1 || n > 32)
        return; // never after a tune: n is 1..32
    if (n == 1) {
        // A host sending one sample at a time: the per-sample path, the same arithmetic.
        out[0] = tick(x[0], kernel, 0);
        return;
    }
    float band[32], ramp[32];
    {
        // The three sections in one pass: each is its own recursion, so they overlap.
        Biquad a = hp1, b = hp2, c = lp;
        for (int j = 0; j < n; ++j)
            band[j] = c.tick(b.tick(a.tick(x[j])));
        hp1 = a;
        hp2 = b;
        lp = c;
    }
    for (int j = 0; j < n; ++j)
        ramp[j] = static_cast<float>(j + 1) / static_cast<float>(n);
    colours[activeSlot].render(band, ramp, out, n, dcPole, kernel);
    Colour& other = colours[1 - activeSlot];
    Biquad q = body;
    if (fadeLeft != 0) {
        float faded[32];
        other.render(band, ramp, faded, n, dcPole, kernel);
        for (int j = 0; j < n; ++j) {
            float w = static_cast<float>(j + 1 - fadeLeft + fadeLength) / static_cast<float>(fadeLength);
            w = w < 1.0f ? w : 1.0f;
            out[j] = q.tick(w * out[j] + (1.0f - w) * faded[j]);
        }
        fadeLeft = fadeLeft - n > 0 ? fadeLeft - n : 0;
    } else {
        other.shaper.idle(band, n);
        for (int j = 0; j < n; ++j)
            out[j] = q.tick(out[j]);
    }
    body = q;
}

inline void Lane::renderPair(Lane& a, Lane& b, const float* xa, const float* xb, float* outA, float* outB,
                             const Kernel& kernel) {
    const int n = a.n;
    if (b.n != n || n < 4 || a.fadeLeft != 0 || b.fadeLeft != 0) {
        // A crossfade (rare, and each lane's own), or too few samples to repay packing the
        // pairs: one lane after the other.
        a.render(xa, outA, kernel);
        b.render(xb, outB, kernel);
        return;
    }
    using namespace simd;
    float bandA[32], bandB[32], ramp[32];
    {
        SectionPair h1(a.hp1, b.hp1), h2(a.hp2, b.hp2), l(a.lp, b.lp);
        for (int j = 0; j < n; ++j) {
            const f4 v = l.tick(h2.tick(h1.tick(two(xa[j], xb[j]))));
            bandA[j] = first(v);
            bandB[j] = second(v);
        }
        h1.store(a.hp1, b.hp1);
        h2.store(a.hp2, b.hp2);
        l.store(a.lp, b.lp);
    }
    for (int j = 0; j < n; ++j)
        ramp[j] = static_cast<float>(j + 1) / static_cast<float>(n);
    Colour& ca = a.colours[a.activeSlot];
    Colour& cb = b.colours[b.activeSlot];
    ca.shape(bandA, ramp, outA, n, kernel);
    cb.shape(bandB, ramp, outB, n, kernel);
    a.colours[1 - a.activeSlot].shaper.idle(bandA, n);
    b.colours[1 - b.activeSlot].shaper.idle(bandB, n);
    if (ca.mode != cb.mode) {
        Biquad qa = a.body, qb = b.body;
        for (int j = 0; j < n; ++j) {
            outA[j] = qa.tick(ca.finishOne(outA[j], a.dcPole));
            outB[j] = qb.tick(cb.finishOne(outB[j], b.dcPole));
        }
        a.body = qa;
        b.body = qb;
        return;
    }
    // DC blocker, post filter, trim and body of both, lane by lane.
    f4 previous = two(ca.dcPrev, cb.dcPrev), state = two(ca.dcState, cb.dcState);
    const f4 pole = two(a.dcPole, b.dcPole), trim = two(ca.trim, cb.trim);
    SectionPair post(ca.post, cb.post), body(a.body, b.body);
    const bool filtered = (ca.mode & ~4) != 0;
    for (int j = 0; j < n; ++j) {
        const f4 y = two(outA[j], outB[j]);
        f4 e = add(sub(y, previous), mul(pole, state));
        state = e;
        previous = y;
        if (filtered)
            e = post.tick(e);
        const f4 o = body.tick(mul(e, trim));
        outA[j] = first(o);
        outB[j] = second(o);
    }
    ca.dcPrev = first(previous);
    cb.dcPrev = second(previous);
    ca.dcState = first(state);
    cb.dcState = second(state);
    if (filtered)
        post.store(ca.post, cb.post);
    body.store(a.body, b.body);
}

inline void Lane::renderQuad(Lane* const (&lanes)[4], const float* const (&in)[4], float* const (&out)[4],
                             const Kernel& kernel) {
    const int n = lanes[0]->n;
    bool packed = n >= 4 && n <= 32;
    for (const Lane* l : lanes)
        packed = packed && l->n == n && l->fadeLeft == 0;
    if (!packed) {
        renderPair(*lanes[0], *lanes[1], in[0], in[1], out[0], out[1], kernel);
        renderPair(*lanes[2], *lanes[3], in[2], in[3], out[2], out[3], kernel);
        return;
    }
    using namespace simd;
    Colour* colour[4];
    for (int k = 0; k < 4; ++k)
        colour[k] = &lanes[k]->colours[lanes[k]->activeSlot];
    // All-ones in the lanes where `which` holds for the heard slot's mode.
    bool anyLane = false;
    auto lanesWhere = [&](auto which) {
        float m[4];
        anyLane = false;
        for (int k = 0; k < 4; ++k) {
            const bool yes = which(colour[k]->mode);
            const std::uint32_t bits = yes ? 0xffffffffu : 0u;
            std::memcpy(&m[k], &bits, sizeof bits);
            anyLane = anyLane || yes;
        }
        return loadu(m);
    };

    // The high-passes, the low-pass and (where the mode has it) the pre bell. Sample j of lane
    // k sits at [j][k] while the lanes run side by side, at [k][j] for the shapers.
    alignas(16) float across[32][4], bell[32][4];
    float band[4][32], belled[4][32], ramp[32];
    const f4 withPre = lanesWhere([](int mode) { return mode == 2; });
    const bool anyPre = anyLane;
    {
        const Biquad* const h1s[4] = {&lanes[0]->hp1, &lanes[1]->hp1, &lanes[2]->hp1, &lanes[3]->hp1};
        const Biquad* const h2s[4] = {&lanes[0]->hp2, &lanes[1]->hp2, &lanes[2]->hp2, &lanes[3]->hp2};
        const Biquad* const lps[4] = {&lanes[0]->lp, &lanes[1]->lp, &lanes[2]->lp, &lanes[3]->lp};
        const Biquad* const pres[4] = {&colour[0]->pre, &colour[1]->pre, &colour[2]->pre, &colour[3]->pre};
        SectionQuad h1(h1s), h2(h2s), l(lps), pre(pres);
        for (int j = 0; j < n; ++j) {
            const f4 v = l.tick(h2.tick(h1.tick(four(in[0][j], in[1][j], in[2][j], in[3][j]))));
            store(across[j], v);
            if (anyPre)
                store(bell[j], select(withPre, pre.tick(v), v));
        }
        for (int k = 0; k < 4; ++k) {
            h1.store(k, lanes[k]->hp1);
            h2.store(k, lanes[k]->hp2);
            l.store(k, lanes[k]->lp);
            // A lane without the pre bell leaves its section as it was.
            if (colour[k]->mode == 2)
                pre.store(k, colour[k]->pre);
        }
    }
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < n; ++j)
            band[k][j] = across[j][k];
    if (anyPre)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < n; ++j)
                belled[k][j] = bell[j][k];
    for (int j = 0; j < n; ++j)
        ramp[j] = static_cast<float>(j + 1) / static_cast<float>(n);
    for (int k = 0; k < 4; ++k) {
        colour[k]->curve(colour[k]->mode == 2 ? belled[k] : band[k], ramp, out[k], n, kernel);
        lanes[k]->colours[1 - lanes[k]->activeSlot].shaper.idle(band[k], n);
    }

    // DC blocker, post filter (in the lanes whose mode has one), trim and body of all four.
    const f4 filtered = lanesWhere([](int mode) { return (mode & ~4) != 0; });
    const bool anyFiltered = anyLane;
    f4 previous = four(colour[0]->dcPrev, colour[1]->dcPrev, colour[2]->dcPrev, colour[3]->dcPrev);
    f4 state = four(colour[0]->dcState, colour[1]->dcState, colour[2]->dcState, colour[3]->dcState);
    const f4 pole = four(lanes[0]->dcPole, lanes[1]->dcPole, lanes[2]->dcPole, lanes[3]->dcPole);
    const f4 trim = four(colour[0]->trim, colour[1]->trim, colour[2]->trim, colour[3]->trim);
    const Biquad* const posts[4] = {&colour[0]->post, &colour[1]->post, &colour[2]->post, &colour[3]->post};
    const Biquad* const bodies[4] = {&lanes[0]->body, &lanes[1]->body, &lanes[2]->body, &lanes[3]->body};
    SectionQuad post(posts), body(bodies);
    for (int j = 0; j < n; ++j) {
        const f4 y = four(out[0][j], out[1][j], out[2][j], out[3][j]);
        f4 e = add(sub(y, previous), mul(pole, state));
        state = e;
        previous = y;
        if (anyFiltered)
            e = select(filtered, post.tick(e), e);
        store(across[j], body.tick(mul(e, trim)));
    }
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < n; ++j)
            out[k][j] = across[j][k];
    float p[4], s[4];
    toArray(previous, p);
    toArray(state, s);
    for (int k = 0; k < 4; ++k) {
        colour[k]->dcPrev = p[k];
        colour[k]->dcState = s[k];
        // A lane without a post filter leaves its section as it was.
        if ((colour[k]->mode & ~4) != 0)
            post.store(k, colour[k]->post);
        body.store(k, lanes[k]->body);
    }
}

inline float Lane::tick(float x, const Kernel& kernel, int j) {
    const float b = lp.tick(hp2.tick(hp1.tick(x)));
    const float ramp = static_cast<float>(j + 1) / static_cast<float>(n);
    float e = colours[activeSlot].tick(b, ramp, dcPole, kernel);
    Colour& other = colours[1 - activeSlot];
    if (fadeLeft != 0) {
        const float f = other.tick(b, ramp, dcPole, kernel);
        float w = static_cast<float>(j + 1 - fadeLeft + fadeLength) / static_cast<float>(fadeLength);
        w = w < 1.0f ? w : 1.0f;
        e = w * e + (1.0f - w) * f;
        if (j + 1 == n)
            fadeLeft = fadeLeft - n > 0 ? fadeLeft - n : 0;
    } else {
        other.shaper.idle(b);
    }
    return body.tick(e);
}

} // namespace ov
