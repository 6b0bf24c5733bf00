// Four-lane single-precision vectors with fused multiply-adds, for the AVX2 and AVX-512 files
// (their short blocks). Included inside each file's own namespace; see ShaperIsa.h.

struct Fused4
{
    using f = __m128;
    using i = __m128i;
    using m = __m128;
    static constexpr int width = 4;
    static f set1 (float x) { return _mm_set1_ps (x); }
    static f loadu (const float* p) { return _mm_loadu_ps (p); }
    static void storeu (float* p, f v) { _mm_storeu_ps (p, v); }
    static f add (f a, f b) { return _mm_add_ps (a, b); }
    static f sub (f a, f b) { return _mm_sub_ps (a, b); }
    static f mul (f a, f b) { return _mm_mul_ps (a, b); }
    static f div (f a, f b) { return _mm_div_ps (a, b); }
    static f min (f a, f b) { return _mm_min_ps (a, b); }
    static f max (f a, f b) { return _mm_max_ps (a, b); }
    static f madd (f a, f b, f c) { return _mm_fmadd_ps (a, b, c); }
    static f bitAnd (f a, f b) { return _mm_and_ps (a, b); }
    static f bitOr (f a, f b) { return _mm_or_ps (a, b); }
    static f bitXor (f a, f b) { return _mm_xor_ps (a, b); }
    static f andNot (f a, f b) { return _mm_andnot_ps (a, b); }
    static m greater (f a, f b) { return _mm_cmpgt_ps (a, b); }
    static m less (f a, f b) { return _mm_cmplt_ps (a, b); }
    static m equal (f a, f b) { return _mm_cmpeq_ps (a, b); }
    static f select (m k, f a, f b) { return _mm_or_ps (_mm_and_ps (k, a), _mm_andnot_ps (k, b)); }
    static bool any (m k) { return _mm_movemask_ps (k) != 0; }
    static f zeroWhere (m k, f a) { return _mm_andnot_ps (k, a); }
    static i truncate (f a) { return _mm_cvttps_epi32 (a); }
    static f toFloat (i a) { return _mm_cvtepi32_ps (a); }
    static i set1i (int x) { return _mm_set1_epi32 (x); }
    static i addi (i a, i b) { return _mm_add_epi32 (a, b); }
    static i andi (i a, i b) { return _mm_and_si128 (a, b); }
    static i shiftLeft29 (i a) { return _mm_slli_epi32 (a, 29); }
    static f asFloat (i a) { return _mm_castsi128_ps (a); }
    static m zeroi (i a) { return _mm_castsi128_ps (_mm_cmpeq_epi32 (a, _mm_setzero_si128())); }
};

// The same four lanes for one host sample at a time: loadu/storeu move the first lane only,
// load4 all four.
struct Fused1 : Fused4
{
    static f loadu (const float* p) { return _mm_load_ss (p); }
    static void storeu (float* p, f v) { _mm_store_ss (p, v); }
    static f load4 (const float* p) { return _mm_loadu_ps (p); }
    static f reverse (f v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (0, 1, 2, 3)); }
    // (v0 + v1) + (v2 + v3) in the first lane.
    static f pairSum (f v)
    {
        const f t = _mm_add_ps (v, _mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 3, 0, 1)));
        return _mm_add_ss (t, _mm_movehl_ps (t, t));
    }
    // [newest, older[3], older[2], older[1]]: the four newest inputs, newest first.
    static f newestFirst (const float* older, float newest)
    {
        const f o = _mm_loadu_ps (older);
        const f t = _mm_shuffle_ps (_mm_set_ss (newest), o, _MM_SHUFFLE (3, 3, 0, 0));
        return _mm_shuffle_ps (t, o, _MM_SHUFFLE (1, 2, 2, 0));
    }
    // [a0, b0, c0, d0]
    static f gather (f a, f b, f c, f d) { return _mm_movelh_ps (_mm_unpacklo_ps (a, b), _mm_unpacklo_ps (c, d)); }
};
