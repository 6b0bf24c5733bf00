#pragma once

#include <gtest/gtest.h>

#include "dsp/Biquad.h"

// The pass-through state: b0 = 1, the other six words 0.
inline void expectPassThrough (const Biquad& q)
{
    EXPECT_EQ (q.b0, 1.0f);
    EXPECT_EQ (q.b1, 0.0f);
    EXPECT_EQ (q.b2, 0.0f);
    EXPECT_EQ (q.a1, 0.0f);
    EXPECT_EQ (q.a2, 0.0f);
    EXPECT_EQ (q.z1, 0.0f);
    EXPECT_EQ (q.z2, 0.0f);
}
