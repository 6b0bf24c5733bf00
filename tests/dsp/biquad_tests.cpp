/*
 * Pins a second-order filter section and a decibel-to-gain conversion, mostly by exact float
 * equality, so a mathematically equal rewrite that rounds differently can fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BiquadChecks.h"
#include "dsp/Biquad.h"
#include "dsp/Decibels.h"

TEST (BiquadSection, DefaultIsPassThroughWithZeroState)
{
    Biquad q;
    expectPassThrough (q);
    for (float x : { 0.5f, -1.25f, 3.0f, 0.0f })
        EXPECT_EQ (q.tick (x), x);
    // Seven packed floats: an added member or padding breaks this.
    EXPECT_EQ (sizeof (Biquad), 7 * sizeof (float));
}

TEST (BiquadSection, TransposedDirectFormTwo)
{
    Biquad q;
    q.b0 = 0.3f;
    q.b1 = -0.2f;
    q.b2 = 0.1f;
    q.a1 = -0.5f;
    q.a2 = 0.25f;
    float z1 = 0, z2 = 0;
    const float input[] = { 1.0f, 0.0f, -0.5f, 0.25f, 2.0f, 0.0f, 0.0f, -1.0f };
    for (float x : input)
    {
        const float y = 0.3f * x + z1;
        // z1 must take the old z2, so it is updated first. Input 1 gives y = 0.3, z1 = -0.2 + 0.15
        // = -0.05, z2 = 0.1 - 0.075 = 0.025.
        z1 = z2 + -0.2f * x - -0.5f * y;
        z2 = 0.1f * x - 0.25f * y;
        EXPECT_EQ (q.tick (x), y);
        EXPECT_EQ (q.z1, z1);
        EXPECT_EQ (q.z2, z2);
    }
}

TEST (BiquadSection, ResetRestoresPassThrough)
{
    Biquad q;
    q.b0 = 2;
    q.a1 = 0.5f;
    // Leaves z1 at -0.5 * 2 = -1, so reset has state to clear.
    q.tick (1.0f);
    q.reset();
    EXPECT_EQ (q.b0, 1.0f);
    EXPECT_EQ (q.a1, 0.0f);
    EXPECT_EQ (q.z1, 0.0f);
    EXPECT_EQ (q.z2, 0.0f);
    EXPECT_EQ (q.tick (0.75f), 0.75f);
}

TEST (BiquadDecibels, GainFollowsTheFormula)
{
    // The floor includes -60 itself, where the plain formula would give 0.001.
    EXPECT_EQ (decibelGain (-60.0f), 0.0f);
    EXPECT_EQ (decibelGain (-80.0f), 0.0f);
    EXPECT_GT (decibelGain (-59.99f), 0.0f);
    EXPECT_EQ (decibelGain (0.0f), 1.0f);
    EXPECT_FLOAT_EQ (decibelGain (20.0f), 10.0f);
    EXPECT_FLOAT_EQ (decibelGain (-6.0f), 0.50118723f);
    EXPECT_EQ (decibelGain (7.5f), std::pow (10.0f, 0.05f * 7.5f));
    EXPECT_TRUE (std::isnan (decibelGain (std::numeric_limits<float>::quiet_NaN())));
}
