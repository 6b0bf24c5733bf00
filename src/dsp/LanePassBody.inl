// The four-lane recursions (LanePass.h) in 128-bit vectors, included by each instruction set's
// file inside a namespace of its own, so every file has its own copy. The VEX and EVEX
// encodings of the same operations leave the copies that SSE2's two-operand form needs out of
// the loop, and AVX-512's 32 registers hold all four sections' coefficients and state at once.

// One row of four sections in registers: Section::tick's operations in its order.
struct Section4
{
    __m128 b0, b1, b2, a1, a2, z1, z2;

    explicit Section4 (const Rows& r)
        : b0 (_mm_load_ps (r.b0)), b1 (_mm_load_ps (r.b1)), b2 (_mm_load_ps (r.b2)), a1 (_mm_load_ps (r.a1)),
          a2 (_mm_load_ps (r.a2)), z1 (_mm_load_ps (r.z1)), z2 (_mm_load_ps (r.z2))
    {}

    inline __m128 tick (__m128 x)
    {
        const __m128 y = _mm_add_ps (_mm_mul_ps (b0, x), z1);
        z1 = _mm_sub_ps (_mm_add_ps (z2, _mm_mul_ps (b1, x)), _mm_mul_ps (a1, y));
        z2 = _mm_sub_ps (_mm_mul_ps (b2, x), _mm_mul_ps (a2, y));
        return y;
    }

    void keep (Rows& r) const
    {
        _mm_store_ps (r.z1, z1);
        _mm_store_ps (r.z2, z2);
    }
};

// Sample j of the four rows as one vector, and back.
template <class Rows4> inline __m128 collect (const Rows4& rows, int j)
{
    return _mm_setr_ps (rows[0][j], rows[1][j], rows[2][j], rows[3][j]);
}
inline void scatter (__m128 v, Out rows, int j)
{
    alignas (16) float a[4];
    _mm_store_ps (a, v);
    rows[0][j] = a[0];
    rows[1][j] = a[1];
    rows[2][j] = a[2];
    rows[3][j] = a[3];
}

// a where the mask is set, b elsewhere.
inline __m128 choose (__m128 where, __m128 a, __m128 b)
{
    return _mm_or_ps (_mm_and_ps (where, a), _mm_andnot_ps (where, b));
}

inline void front4 (Rows (&sections)[4], In in, Out band, Out belled, int n, const Mask& pre, bool anyPre)
{
    Section4 h1 (sections[0]), h2 (sections[1]), l (sections[2]), bell (sections[3]);
    const __m128 where = _mm_load_ps (reinterpret_cast<const float*> (pre.bits));
    for (int j = 0; j < n; ++j)
    {
        const __m128 v = l.tick (h2.tick (h1.tick (collect (in, j))));
        scatter (v, band, j);
        if (anyPre)
            scatter (choose (where, bell.tick (v), v), belled, j);
    }
    h1.keep (sections[0]);
    h2.keep (sections[1]);
    l.keep (sections[2]);
    if (anyPre)
        bell.keep (sections[3]);
}

inline void back4 (Out io, int n, Blocker& dc, Rows& postRows, Rows& bodyRows, const Mask& postWhere, bool anyPost,
                   bool allPost)
{
    __m128 previous = _mm_load_ps (dc.previous), state = _mm_load_ps (dc.state);
    const __m128 pole = _mm_load_ps (dc.pole), trim = _mm_load_ps (dc.trim);
    const __m128 where = _mm_load_ps (reinterpret_cast<const float*> (postWhere.bits));
    Section4 post (postRows), body (bodyRows);
    for (int j = 0; j < n; ++j)
    {
        const __m128 shaped = collect (io, j);
        __m128 e = _mm_add_ps (_mm_sub_ps (shaped, previous), _mm_mul_ps (pole, state));
        state = e;
        previous = shaped;
        if (allPost)
            e = post.tick (e);
        else if (anyPost)
            e = choose (where, post.tick (e), e);
        scatter (body.tick (_mm_mul_ps (e, trim)), io, j);
    }
    _mm_store_ps (dc.previous, previous);
    _mm_store_ps (dc.state, state);
    if (anyPost)
        post.keep (postRows);
    body.keep (bodyRows);
}
