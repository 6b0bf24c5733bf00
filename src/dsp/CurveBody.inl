// The shaper's curves on any vector width, written once against a vector type V (see
// ShaperBody.inl for what V provides). Included inside a namespace of its own by each
// instruction set's file and by Curves.h for the baseline, so no instruction set's copy of
// this code can stand in for another's. No headers, no library calls: the same IEEE operations
// in the same order on every width, so every lane gets the same bits whichever width ran it.
//
// tanhOf: within a relative error of 1e-6 of std::tanh(float) everywhere (the tests sweep it;
// over every float the worst case is 4.2e-7). A rational minimax form (the one Eigen uses for
// float, with P's constant term set equal to Q's): tanh(x) = x · (P(x²) / Q(x²)) with P of
// degree 6 and Q of degree 3 in x², P split into a low and a high part for a shorter
// dependency chain. x is first clamped to ±7.9008994 (0x1.f9a856p+2), a point where this
// evaluation gives exactly 1 and below which it never exceeds 1, so every |x| beyond it
// saturates to exactly ±1. P(0) = Q(0) and multiplying x by the ratio last make tanh(x) = x
// exactly for tiny and denormal x. The clamp lets NaN through (max(−c, x), then min(c, ·)), so
// NaN stays NaN, tanh(±inf) = ±1 and tanh(±0) = ±0.
//
// sinOf: for |x| up to about 8 (the fold curve uses |x| <= 6.2831855), within 1e-6 relative
// of std::sin(float) there, including near the zeros at ±π and ±2π (Cephes sinf: reduction by
// π/4 with a three-part constant, then the sine or cosine polynomial). NaN and ±inf give NaN.

template <class V> inline typename V::f tanhOf (typename V::f x)
{
    using f = typename V::f;
    const float clampAt = 0x1.f9a856p+2f;
    x = V::min (V::set1 (clampAt), V::max (V::set1 (-clampAt), x));
    const f z = V::mul (x, x);
    const f z2 = V::mul (z, z);
    const f z4 = V::mul (z2, z2);
    f high = V::set1 (-2.76076847742355e-16f);
    high = V::add (V::mul (high, z), V::set1 (2.00018790482477e-13f));
    high = V::add (V::mul (high, z), V::set1 (-8.60467152213735e-11f));
    f low = V::set1 (5.12229709037114e-08f);
    low = V::add (V::mul (low, z), V::set1 (1.48572235717979e-05f));
    low = V::add (V::mul (low, z), V::set1 (6.37261928875436e-04f));
    low = V::add (V::mul (low, z), V::set1 (4.89352518554385e-03f));
    const f p = V::add (low, V::mul (high, z4));
    f q = V::set1 (1.19825839466702e-06f);
    q = V::add (V::mul (q, z), V::set1 (1.18534705686654e-04f));
    q = V::add (V::mul (q, z), V::set1 (2.26843463243900e-03f));
    q = V::add (V::mul (q, z), V::set1 (4.89352518554385e-03f));
    return V::mul (x, V::div (p, q));
}

template <class V> inline typename V::f sinOf (typename V::f x)
{
    using f = typename V::f;
    using i = typename V::i;
    const f signMask = V::set1 (-0.0f);
    f sign = V::bitAnd (x, signMask);
    const f a = V::andNot (signMask, x);

    i j = V::truncate (V::mul (a, V::set1 (1.27323954473516f))); // |x|·4/π
    j = V::andi (V::addi (j, V::set1i (1)), V::set1i (~1));
    const f y = V::toFloat (j);
    sign = V::bitXor (sign, V::asFloat (V::shiftLeft29 (V::andi (j, V::set1i (4)))));
    const typename V::m useSine = V::zeroi (V::andi (j, V::set1i (2)));

    f r = V::sub (a, V::mul (y, V::set1 (0.78515625f)));
    r = V::sub (r, V::mul (y, V::set1 (2.4187564849853515625e-4f)));
    r = V::sub (r, V::mul (y, V::set1 (3.77489497744594108e-8f)));
    const f z = V::mul (r, r);

    f c = V::set1 (2.443315711809948e-5f);
    c = V::add (V::mul (c, z), V::set1 (-1.388731625493765e-3f));
    c = V::add (V::mul (c, z), V::set1 (4.166664568298827e-2f));
    c = V::mul (V::mul (c, z), z);
    c = V::sub (c, V::mul (z, V::set1 (0.5f)));
    c = V::add (c, V::set1 (1.0f));

    f s = V::set1 (-1.9515295891e-4f);
    s = V::add (V::mul (s, z), V::set1 (8.3321608736e-3f));
    s = V::add (V::mul (s, z), V::set1 (-1.6666654611e-1f));
    s = V::add (V::mul (V::mul (s, z), r), r);

    return V::bitXor (V::select (useSine, s, c), sign);
}

// The clip stage's soft clipper: a itself where |a| <= T, beyond that T + K·tanh((|a| − T)/K)
// with the sign of a, which bends towards T + K (the ceiling) without reaching it. Written once
// for every form: `tanh` is tanhOf here and the library's in the plain one (V = Scalar).
template <class V, class Tanh>
inline typename V::f softClipOf (typename V::f a, typename V::f T, typename V::f K, Tanh tanh)
{
    using f = typename V::f;
    const f magnitude = V::andNot (V::set1 (-0.0f), a);
    const typename V::m over = V::greater (magnitude, T);
    // Below the threshold (nearly always) there is no tanh to evaluate.
    if (! V::any (over))
        return a;
    f s = V::add (T, V::mul (K, tanh (V::div (V::sub (magnitude, T), K))));
    s = V::bitOr (s, V::bitAnd (a, V::set1 (-0.0f))); // the sign of a (s > 0)
    return V::select (over, s, a);
}

// One vector of sub-samples u through the curve of `mode` with the per-lane drive (modes
// 0..4: the gain before the curve; mode 5: the ceiling, and the result is the soft clipper's
// correction s − a to a = 4·u). Other modes shape like 0.
template <class V> inline typename V::f shapeOf (typename V::f u, int mode, typename V::f drive)
{
    using f = typename V::f;
    if (mode == 5)
    {
        const f T = V::mul (drive, V::set1 (curves::clipKnee));
        const f K = V::sub (drive, T);
        const f a = V::mul (V::set1 (4.0f), u);
        // Within ±T the correction is a − a: exactly 0, NaN for a non-finite a as in the plain formula.
        return V::sub (softClipOf<V> (a, T, K, [] (f x) { return tanhOf<V> (x); }), a);
    }
    const f v = V::mul (V::mul (drive, u), V::set1 (4.0f));
    switch (mode)
    {
        case 1:
        {
            // Where the argument is exactly 0.6 (v = 0, or v too small to move it) the plain
            // std::tanh(0.6f) − 0.5370496 is exactly 0; tanhOf may differ there by one unit in the
            // last place, so that case is pinned to 0 (silence stays silent, no DC).
            const f w = V::add (v, V::set1 (curves::warmBias));
            const f t = V::sub (tanhOf<V> (w), V::set1 (curves::warmOffset));
            return V::zeroWhere (V::equal (w, V::set1 (curves::warmBias)), t);
        }
        case 2:
            // max(−1, v) then min(1, ·): the second operand wins on NaN, so NaN passes.
            return V::min (V::set1 (1.0f), V::max (V::set1 (-1.0f), v));
        case 3:
        {
            const f t = tanhOf<V> (v);
            return V::add (V::mul (V::set1 (0.8f), V::andNot (V::set1 (-0.0f), t)), V::mul (V::set1 (0.2f), t));
        }
        case 4:
        {
            const f clamped = V::max (V::set1 (-6.0f), V::min (V::set1 (6.0f), v)); // NaN passes
            const f s = sinOf<V> (V::mul (V::set1 (curves::foldScale), clamped));
            return V::select (V::less (v, V::set1 (-6.0f)), V::set1 (curves::foldLowTail), s);
        }
        default:
            return tanhOf<V> (v);
    }
}
