// The sixteen-lane AVX-512 vector traits the curve and block bodies are written against.
// Included inside an AVX-512 file's own namespace (the shaper's, the ladder's curves), after
// VectorsX86.inl; such files are built with -mavx512f -mavx2 -mfma -ffp-contract=off.

struct Fused16
{
    using f = __m512;
    using i = __m512i;
    using m = __mmask16;
    static constexpr int width = 16;
    static __m512i bits (f a) { return _mm512_castps_si512 (a); }
    static f floats (__m512i a) { return _mm512_castsi512_ps (a); }
    static f set1 (float x) { return _mm512_set1_ps (x); }
    static f loadu (const float* p) { return _mm512_loadu_ps (p); }
    static constexpr bool shifts = true;
    static f load (const float* p) { return _mm512_load_ps (p); }
    template <int s> static f shift (f a, f b) { return floats (_mm512_alignr_epi32 (bits (b), bits (a), s)); }
    static void storeu (float* p, f v) { _mm512_storeu_ps (p, v); }
    static f add (f a, f b) { return _mm512_add_ps (a, b); }
    static f sub (f a, f b) { return _mm512_sub_ps (a, b); }
    static f mul (f a, f b) { return _mm512_mul_ps (a, b); }
    static f div (f a, f b) { return _mm512_div_ps (a, b); }
    static f min (f a, f b) { return _mm512_min_ps (a, b); }
    static f max (f a, f b) { return _mm512_max_ps (a, b); }
    static f madd (f a, f b, f c) { return _mm512_fmadd_ps (a, b, c); }
    static f bitAnd (f a, f b) { return floats (_mm512_and_si512 (bits (a), bits (b))); }
    static f bitOr (f a, f b) { return floats (_mm512_or_si512 (bits (a), bits (b))); }
    static f bitXor (f a, f b) { return floats (_mm512_xor_si512 (bits (a), bits (b))); }
    static f andNot (f a, f b) { return floats (_mm512_andnot_si512 (bits (a), bits (b))); }
    static m greater (f a, f b) { return _mm512_cmp_ps_mask (a, b, _CMP_GT_OS); }
    static m less (f a, f b) { return _mm512_cmp_ps_mask (a, b, _CMP_LT_OS); }
    static m equal (f a, f b) { return _mm512_cmp_ps_mask (a, b, _CMP_EQ_OQ); }
    static f select (m k, f a, f b) { return _mm512_mask_blend_ps (k, b, a); }
    static bool any (m k) { return k != 0; }
    static f zeroWhere (m k, f a) { return _mm512_maskz_mov_ps (static_cast<m> (~k), a); }
    static i truncate (f a) { return _mm512_cvttps_epi32 (a); }
    static f toFloat (i a) { return _mm512_cvtepi32_ps (a); }
    static i set1i (int x) { return _mm512_set1_epi32 (x); }
    static i addi (i a, i b) { return _mm512_add_epi32 (a, b); }
    static i andi (i a, i b) { return _mm512_and_si512 (a, b); }
    static i shiftLeft29 (i a) { return _mm512_slli_epi32 (a, 29); }
    static f asFloat (i a) { return floats (a); }
    static m zeroi (i a) { return _mm512_cmpeq_epi32_mask (a, _mm512_setzero_si512()); }
};
