#pragma once

// Four lanes' sections, as Lane.h keeps them in vectors, into and out of the plain rows of the
// wider instruction sets' four-lane recursions (LanePass.h). Only Lane.h includes this.

#include "dsp/Biquad.h"
#include "dsp/LanePass.h"
#include "dsp/Simd.h"

namespace ov
{
namespace lanes
{

inline void put (const Section<simd::Vec>& s, lanepass::Rows& r)
{
    simd::store (r.b0, s.b0.v);
    simd::store (r.b1, s.b1.v);
    simd::store (r.b2, s.b2.v);
    simd::store (r.a1, s.a1.v);
    simd::store (r.a2, s.a2.v);
    simd::store (r.z1, s.z1.v);
    simd::store (r.z2, s.z2.v);
}

// The state the rows' recursions left, the coefficients as they were.
inline void take (Section<simd::Vec>& s, const lanepass::Rows& r)
{
    s.z1 = simd::Vec (simd::load (r.z1));
    s.z2 = simd::Vec (simd::load (r.z2));
}

template <class Where> inline lanepass::Mask maskOf (Where yes)
{
    lanepass::Mask m;
    for (int k = 0; k < 4; ++k)
        m.bits[k] = yes (k) ? 0xffffffffu : 0u;
    return m;
}

// The front recursions of four lanes (high-passes, low-pass, pre bell) from their rows `in`
// into the rows `band` and `belled` (as in Lane::renderTogether<4>) in the wider instruction
// set's loop; false, with nothing done, where the SSE2 loop is the one to run.
inline bool front (Isa isa, Section<simd::Vec>& h1, Section<simd::Vec>& h2, Section<simd::Vec>& l,
                   Section<simd::Vec>& pre, const float* const (&in)[4], float (&band)[4][32], float (&belled)[4][32],
                   int n, const lanepass::Mask& where, bool anyPre)
{
    const lanepass::Front pass = lanepass::frontFor (isa);
    if (pass == nullptr)
        return false;
    lanepass::Rows rows[4];
    put (h1, rows[0]);
    put (h2, rows[1]);
    put (l, rows[2]);
    put (pre, rows[3]);
    float* const bandRows[4] = { band[0], band[1], band[2], band[3] };
    float* const belledRows[4] = { belled[0], belled[1], belled[2], belled[3] };
    pass (rows, in, bandRows, belledRows, n, where, anyPre);
    take (h1, rows[0]);
    take (h2, rows[1]);
    take (l, rows[2]);
    take (pre, rows[3]);
    return true;
}

// The back recursions of four lanes (DC blockers, post filters, trims, bodies) over their rows
// io likewise.
inline bool back (Isa isa, float* const (&io)[4], int n, simd::Vec& previous, simd::Vec& state, simd::Vec pole,
                  simd::Vec trim, Section<simd::Vec>& post, Section<simd::Vec>& body, const lanepass::Mask& where,
                  bool anyPost, bool allPost)
{
    const lanepass::Back pass = lanepass::backFor (isa);
    if (pass == nullptr)
        return false;
    lanepass::Blocker dc;
    simd::store (dc.previous, previous.v);
    simd::store (dc.state, state.v);
    simd::store (dc.pole, pole.v);
    simd::store (dc.trim, trim.v);
    lanepass::Rows rows[2];
    put (post, rows[0]);
    put (body, rows[1]);
    pass (io, n, dc, rows[0], rows[1], where, anyPost, allPost);
    previous = simd::Vec (simd::load (dc.previous));
    state = simd::Vec (simd::load (dc.state));
    take (post, rows[0]);
    take (body, rows[1]);
    return true;
}

} // namespace lanes
} // namespace ov
