#pragma once

// The recursions of four lanes side by side (Lane::renderTogether<4>) in the AVX2 and AVX-512
// files, which the SSE2 build of the engine cannot reach by itself: plain data in and out, and
// one function per instruction set. As in ShaperIsa.h nothing inline is shared with those files.
//
// Every lane of every section gets the multiplications, additions and subtractions of
// Section::tick in their order, without fused multiply-adds, so the bits are those of the
// SSE2 loops in Lane.h; only the order in which independent recursions take their turns
// differs.

#include "dsp/Kernel.h"

namespace ov
{
namespace lanepass
{

// Four sections side by side: lane k of each row belongs to lane k's section.
struct Rows
{
    alignas (16) float b0[4], b1[4], b2[4], a1[4], a2[4], z1[4], z2[4];
};

// Lanes where a choice holds have all bits set, the others none.
struct Mask
{
    alignas (16) unsigned bits[4];
};

// The four lanes' rows of samples, lane k's in row k.
using In = const float* const (&)[4];
using Out = float* const (&)[4];

// The front of the lanes over n = 4..32 samples: in[k][j] goes through high-pass 1, high-pass 2
// and the low-pass (sections[0..2]) into band[k][j]; when `anyPre`, belled[k][j] is the band
// through the pre bell (sections[3]) in the lanes of `pre` and the band itself in the others.
// The sections' state moves on in every lane.
using Front = void (*) (Rows (&sections)[4], In in, Out band, Out belled, int n, const Mask& pre, bool anyPre);

// The back of the lanes over n = 4..32 samples: io[k][j], the curve's output, goes through the DC
// blocker (e = (y − previous) + pole·state), the post filter in the lanes of `post` (all of
// them when `allPost`), the trim and the body, and comes back as the lanes' output.
struct Blocker
{
    alignas (16) float previous[4], state[4], pole[4], trim[4];
};
using Back = void (*) (Out io, int n, Blocker& dc, Rows& post, Rows& body, const Mask& postWhere, bool anyPost,
                       bool allPost);

// The functions for an instruction set, or nullptr where the SSE2 loops in Lane.h are the ones
// to run (SSE2 itself, and builds without the x86 files).
Front frontFor (Isa isa);
Back backFor (Isa isa);

void frontAvx2 (Rows (&sections)[4], In in, Out band, Out belled, int n, const Mask& pre, bool anyPre);
void backAvx2 (Out io, int n, Blocker& dc, Rows& post, Rows& body, const Mask& postWhere, bool anyPost, bool allPost);
void frontAvx512 (Rows (&sections)[4], In in, Out band, Out belled, int n, const Mask& pre, bool anyPre);
void backAvx512 (Out io, int n, Blocker& dc, Rows& post, Rows& body, const Mask& postWhere, bool anyPost, bool allPost);

} // namespace lanepass
} // namespace ov
