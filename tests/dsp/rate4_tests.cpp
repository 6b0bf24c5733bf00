#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dsp/Kernel.h"
#include "dsp/Rate4.h"
#include "dsp/Rate4Reference.h"

namespace {
const ov::Kernel& kernel() {
    static const ov::Kernel k;
    return k;
}

void expectMirrored(const ov::Rate4& r) {
    for (int i = 0; i < 33; ++i)
        ASSERT_EQ(r.up[i], r.up[i + 33]) << i;
    for (int j = 0; j < 132; ++j)
        ASSERT_EQ(r.down[j], r.down[j + 132]) << j;
}

bool allZero(const ov::Rate4& r) {
    for (float v : r.up)
        if (v != 0.0f)
            return false;
    for (float v : r.down)
        if (v != 0.0f)
            return false;
    return r.upPos == 0 && r.downPos == 0;
}
} // namespace

TEST(Rate4State, ZeroInitialisedAndReset) {
    ov::Rate4 r;
    EXPECT_TRUE(allZero(r));
    for (int i = 0; i < 10; ++i)
        r.render(0.3f, kernel(), 0, 1.0f);
    EXPECT_FALSE(allZero(r));
    r.reset();
    EXPECT_TRUE(allZero(r));
    EXPECT_EQ(alignof(ov::Rate4), 16u);
}

TEST(Rate4State, MirroredDownwardRings) {
    ov::Rate4 r;
    r.render(0.5f, kernel(), 0, 1.0f);
    EXPECT_EQ(r.upPos, 32);
    EXPECT_EQ(r.up[32], 0.5f);
    EXPECT_EQ(r.up[65], 0.5f);
    EXPECT_EQ(r.downPos, 128);
    expectMirrored(r);
    int expectUp = 32, expectDown = 128;
    for (int call = 1; call < 300; ++call) {
        const float x = std::sin(0.1f * call) * 0.4f;
        r.render(x, kernel(), call % 6, 1.0f);
        expectUp = expectUp == 0 ? 32 : expectUp - 1;
        for (int s = 0; s < 4; ++s)
            expectDown = expectDown == 0 ? 131 : expectDown - 1;
        ASSERT_EQ(r.upPos, expectUp);
        ASSERT_EQ(r.downPos, expectDown);
        ASSERT_EQ(r.up[r.upPos], x);
        expectMirrored(r);
    }
}

TEST(Rate4State, SubSamplesWrittenEarliestFirst) {
    // After one call the earliest sub-sample u[0] sits at downPos + 3, the latest u[3] at downPos.
    ov::Rate4 fast, slow;
    for (int call = 0; call < 40; ++call) {
        const float x = 0.2f * std::cos(0.37f * call);
        fast.render(x, kernel(), 2, 1.0f);
        ov::reference::render(slow, x, kernel(), 2, 1.0f);
    }
    for (int m = 0; m < 132; ++m)
        EXPECT_NEAR(fast.down[fast.downPos + m], slow.down[slow.downPos + m], 1e-6f) << m;
}

TEST(Rate4Silence, ZeroInZeroOutInEveryMode) {
    for (int mode = -1; mode <= 6; ++mode) {
        ov::Rate4 r;
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(r.render(0.0f, kernel(), mode, mode == 5 ? 1.0f : 3.0f), 0.0f) << mode;
        for (float v : r.down)
            ASSERT_EQ(v, 0.0f);
    }
}

TEST(Rate4Impulse, PeakAfter32Calls) {
    ov::Rate4 r;
    const float impulse = 0.01f;
    std::vector<float> out;
    for (int i = 0; i < 100; ++i)
        out.push_back(r.render(i == 0 ? impulse : 0.0f, kernel(), 0, 1.0f) / impulse);
    int peak = 0;
    for (int i = 1; i < 100; ++i)
        if (std::fabs(out[i]) > std::fabs(out[peak]))
            peak = i;
    EXPECT_EQ(peak, 32);
    EXPECT_NEAR(out[32], 0.97f, 0.01f);
    // Flanked by ripples of about ±0.03.
    EXPECT_NEAR(std::fabs(out[31]), 0.03f, 0.015f);
    EXPECT_NEAR(std::fabs(out[33]), 0.03f, 0.015f);
    for (int i = 0; i < 100; ++i) {
        if (i != 32) {
            EXPECT_LT(std::fabs(out[i]), 0.05f) << i;
        }
    }
    // Linear phase: symmetric around the peak.
    for (int k = 1; k <= 30; ++k)
        EXPECT_NEAR(out[32 - k], out[32 + k], 1e-5f) << k;
}

TEST(Rate4Settling, ConstantInputMode0) {
    ov::Rate4 r;
    const float x = 0.5f, g = 0.01f;
    for (int i = 0; i < 200; ++i) {
        const float y = r.render(x, kernel(), 0, g);
        if (i >= 48) {
            ASSERT_NEAR(y, g * x, 0.001f * g * x) << i;
        }
    }
}

TEST(Rate4Settling, ConstantInputMode1) {
    ov::Rate4 r;
    const float x = 0.5f, g = 0.001f;
    float y = 0;
    for (int i = 0; i < 200; ++i)
        y = r.render(x, kernel(), 1, g);
    EXPECT_NEAR(y / (g * x), 0.7116f, 0.002f);
}

TEST(Rate4Idle, KeepsTheInterpolatorAndSilencesTheDecimator) {
    ov::Rate4 r, ref;
    const float x = 0.4f, g = 0.05f;
    for (int i = 0; i < 300; ++i) {
        r.render(0.3f * std::sin(0.2f * i), kernel(), 0, 1.0f);
        ref.render(0.3f * std::sin(0.2f * i), kernel(), 0, 1.0f);
    }
    for (int i = 0; i < 200; ++i) {
        r.idle(x);
        ov::reference::idle(ref, x);
        ASSERT_EQ(r.upPos, ref.upPos);
        ASSERT_EQ(r.downPos, ref.downPos);
    }
    for (float v : r.up)
        EXPECT_EQ(v, x);
    for (float v : r.down)
        EXPECT_EQ(v, 0.0f);
    expectMirrored(r);

    // A render after idling starts from practically 0 and reaches the steady value after 33 calls.
    ov::Rate4 steady;
    float target = 0;
    for (int i = 0; i < 200; ++i)
        target = steady.render(x, kernel(), 0, g);
    const float first = r.render(x, kernel(), 0, g);
    EXPECT_LT(std::fabs(first), 1e-6f * target);
    float y = first;
    for (int i = 1; i <= 32; ++i)
        y = r.render(x, kernel(), 0, g);
    EXPECT_NEAR(y, target, 1e-5f * target);
}

TEST(Rate4Clip, ExactlyZeroWithinTheKnee) {
    ov::Rate4 r;
    const float c = 1.0f;
    for (int i = 0; i < 2000; ++i) {
        const float x = 0.6f * std::sin(0.05f * i) + 0.05f * std::sin(0.71f * i);
        ASSERT_EQ(r.render(x, kernel(), 5, c), 0.0f) << i;
    }
}

TEST(Rate4Clip, CorrectionBendsTowardsTheCeiling) {
    ov::Rate4 r;
    const float c = 0.5f;
    std::vector<float> in, out;
    for (int i = 0; i < 4000; ++i) {
        in.push_back(2.0f * std::sin(2 * 3.14159265f * 100 * i / 48000.0f));
        out.push_back(r.render(in.back(), kernel(), 5, c));
    }
    float peak = 0;
    for (int i = 1000; i < 4000; ++i)
        peak = std::max(peak, std::fabs(in[i - 32] + out[i]));
    EXPECT_GT(peak, 0.45f);
    EXPECT_LT(peak, 0.56f); // band-limited, so a slight overshoot is allowed
}

TEST(Rate4Curves, GritSubSamplesAreExactlyOne) {
    ov::Rate4 r;
    float y = 0;
    for (int i = 0; i < 200; ++i)
        y = r.render(0.5f, kernel(), 2, 100.0f);
    for (float v : r.down)
        EXPECT_EQ(v, 1.0f);
    EXPECT_NEAR(y, 1.0f, 1e-3f);
    ov::Rate4 n;
    for (int i = 0; i < 200; ++i)
        n.render(-0.5f, kernel(), 2, 100.0f);
    for (float v : n.down)
        EXPECT_EQ(v, -1.0f);
}

TEST(Rate4Curves, FoldBeyondSixIsPracticallyZero) {
    for (float x : { 1.0f, -1.0f }) {
        ov::Rate4 r;
        float y = 1;
        for (int i = 0; i < 200; ++i)
            y = r.render(x, kernel(), 4, 10.0f);
        EXPECT_LT(std::fabs(y), 2e-7f);
        for (float v : r.down)
            EXPECT_FLOAT_EQ(v, x > 0 ? 1.7484555e-7f : -1.7484555e-7f);
    }
}

TEST(Rate4Curves, OctaveHasPositiveMeanAndSecondHarmonic) {
    ov::Rate4 r;
    const int count = 48000;
    const double f = 480.0; // 100 samples per period
    double mean = 0, c1 = 0, s1 = 0, c2 = 0, s2 = 0;
    for (int i = 0; i < count + 32; ++i) {
        const float x = 0.2f * static_cast<float>(std::sin(2 * M_PI * f * i / 48000.0));
        const float y = r.render(x, kernel(), 3, 1.0f);
        if (i < 32)
            continue;
        const double ph = 2 * M_PI * f * (i - 32) / 48000.0;
        mean += y;
        c1 += y * std::cos(ph);
        s1 += y * std::sin(ph);
        c2 += y * std::cos(2 * ph);
        s2 += y * std::sin(2 * ph);
    }
    mean /= count;
    const double h1 = std::hypot(c1, s1) * 2 / count, h2 = std::hypot(c2, s2) * 2 / count;
    EXPECT_GT(mean, 0.05);
    EXPECT_GT(h2, 0.1 * h1);
}

TEST(Rate4Curves, UnknownModesShapeLikeSmooth) {
    for (int mode : { -1, 6, 99 }) {
        ov::Rate4 a, b;
        for (int i = 0; i < 200; ++i) {
            const float x = 0.3f * std::sin(0.13f * i);
            ASSERT_EQ(a.render(x, kernel(), mode, 2.0f), b.render(x, kernel(), 0, 2.0f));
        }
    }
}

TEST(Rate4Reference, MatchesThePlainScalarForm) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int mode = -1; mode <= 6; ++mode) {
        ov::Rate4 fast, slow;
        double worst = 0;
        for (int i = 0; i < 5000; ++i) {
            const float x = 0.6f * noise(rng);
            const float drive = mode == 5 ? 0.5f : 0.5f + 3.0f * (i % 100) / 100.0f;
            const float a = fast.render(x, kernel(), mode, drive);
            const float b = ov::reference::render(slow, x, kernel(), mode, drive);
            worst = std::max(worst, static_cast<double>(std::fabs(a - b)));
            ASSERT_EQ(fast.upPos, slow.upPos);
            ASSERT_EQ(fast.downPos, slow.downPos);
        }
        EXPECT_LT(worst, 3e-6) << "mode " << mode;
        for (int i = 0; i < 66; ++i)
            EXPECT_EQ(fast.up[i], slow.up[i]);
    }
}

TEST(Rate4Reference, UnalignedDecimatorPositionTakesTheSlotPath) {
    // A state whose downPos is not a multiple of four (not reachable through render and idle)
    // still follows the plain form slot by slot.
    ov::Rate4 fast, slow;
    for (int i = 0; i < 50; ++i) {
        fast.render(0.1f * i, kernel(), 0, 1.0f);
        ov::reference::render(slow, 0.1f * i, kernel(), 0, 1.0f);
    }
    fast.downPos = slow.downPos = 2;
    for (int i = 0; i < 200; ++i) {
        const float x = 0.4f * std::sin(0.3f * i);
        EXPECT_NEAR(fast.render(x, kernel(), 0, 1.0f), ov::reference::render(slow, x, kernel(), 0, 1.0f), 3e-6f);
        ASSERT_EQ(fast.downPos, slow.downPos);
    }
}

TEST(Rate4Failure, NonFiniteInputLeavesTheWindows) {
    for (int mode = 0; mode <= 5; ++mode) {
        ov::Rate4 r;
        bool sawNan = false;
        float y = 0;
        for (int i = 0; i < 200; ++i) {
            const float x = i == 10 ? std::numeric_limits<float>::quiet_NaN() : 0.1f;
            y = r.render(x, kernel(), mode, mode == 5 ? 1.0f : 1.0f);
            sawNan = sawNan || std::isnan(y);
        }
        EXPECT_TRUE(sawNan) << mode;
        EXPECT_TRUE(std::isfinite(y)) << mode;
    }
}

// ---- the AVX2/FMA sums against the SSE2 sums and the plain form ----------------------------

namespace {
// The same filter with the four-wide SSE2 sums forced.
const ov::Kernel& narrowKernel() {
    static const ov::Kernel k = [] {
        ov::Kernel n;
        n.wide = false;
        return n;
    }();
    return k;
}

// A state as if mid-stream: both rings filled with noise (mirrored) at the given positions.
ov::Rate4 scrambled(std::mt19937& rng, int upPos, int downPos, float scale) {
    std::uniform_real_distribution<float> noise(-scale, scale);
    ov::Rate4 r;
    for (int i = 0; i < 33; ++i)
        r.up[i] = r.up[i + 33] = noise(rng);
    for (int j = 0; j < 132; ++j)
        r.down[j] = r.down[j + 132] = noise(rng);
    r.upPos = upPos;
    r.downPos = downPos;
    return r;
}
} // namespace

TEST(Rate4Wide, ChosenWhenTheCpuHasAvx2AndFma) {
#if OV_RATE4_WIDE
    __builtin_cpu_init();
    const bool cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    const bool cpu = false;
#endif
    EXPECT_EQ(ov::Kernel().wide, cpu);
    EXPECT_EQ(kernel().wide, cpu);
    // The rows of the eight-wide sum are the interpolator's taps for k = 2..32.
    const ov::Kernel& k = kernel();
    for (int p = 0; p < 4; ++p) {
        for (int j = 0; j < 32; ++j) {
            const int tap = j < 24 ? 4 * (j + 2) + p : (j == 24 ? -1 : 4 * (j + 1) + p);
            ASSERT_EQ(k.branches[p][j], tap < 0 ? 0.0f : k.taps[tap]) << p << " " << j;
        }
    }
}

TEST(Rate4Wide, MatchesTheSse2SumsAndThePlainFormInEveryModeFromAnyPosition) {
    if (!kernel().wide)
        GTEST_SKIP() << "this CPU has no AVX2/FMA: only the SSE2 sums run";
    struct Case {
        int mode;
        float drive;
    };
    // Every mode (including unknown ones); mode 5 with a ceiling low enough to clip often.
    const Case cases[] = { { -1, 1.5f }, { 0, 2.0f }, { 1, 2.0f }, { 2, 1.5f }, { 3, 2.0f },
                           { 4, 1.0f }, { 5, 0.3f }, { 6, 2.0f } };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::uniform_int_distribution<int> upAt(0, 32), blockAt(0, 32), slotAt(0, 131);
    for (const Case& c : cases) {
        for (int trial = 0; trial < 24; ++trial) {
            // Every third trial starts from a decimator position that is not a block boundary.
            const int downPos = trial % 3 == 2 ? slotAt(rng) : 4 * blockAt(rng);
            const ov::Rate4 start = scrambled(rng, upAt(rng), downPos, 0.5f);
            ov::Rate4 wide = start, narrow = start, plain = start;
            for (int i = 0; i < 80; ++i) {
                const float x = noise(rng);
                const float a = wide.render(x, kernel(), c.mode, c.drive);
                const float b = narrow.render(x, narrowKernel(), c.mode, c.drive);
                const float e = ov::reference::render(plain, x, kernel(), c.mode, c.drive);
                ASSERT_NEAR(a, b, 1e-6f) << "mode " << c.mode << " trial " << trial << " call " << i;
                ASSERT_NEAR(a, e, 3e-6f) << "mode " << c.mode << " trial " << trial << " call " << i;
                ASSERT_EQ(wide.upPos, plain.upPos);
                ASSERT_EQ(wide.downPos, plain.downPos);
            }
            for (int i = 0; i < 66; ++i)
                ASSERT_EQ(wide.up[i], plain.up[i]);
            for (int j = 0; j < 264; ++j)
                ASSERT_NEAR(wide.down[j], narrow.down[j], 1e-6f) << "mode " << c.mode << " slot " << j;
            expectMirrored(wide);
        }
    }
}

TEST(Rate4Wide, ClipBelowTheKneeIsExactlyZeroOnBothPaths) {
    // All-zero corrections decimate to exactly 0 whichever sums run, from any ring position.
    std::mt19937 rng(3);
    for (const ov::Kernel* k : { &kernel(), &narrowKernel() }) {
        for (int start = 0; start < 33; start += 4) {
            ov::Rate4 r;
            r.upPos = start;
            r.downPos = 4 * ((start * 7) % 33);
            for (int i = 0; i < 600; ++i) {
                const float x = 0.6f * std::sin(0.05f * i + start) + 0.05f * std::sin(0.71f * i);
                ASSERT_EQ(r.render(x, *k, 5, 1.0f), 0.0f) << (k->wide ? "wide " : "narrow ") << i;
            }
            for (float v : r.down)
                ASSERT_EQ(v, 0.0f);
        }
    }
}
