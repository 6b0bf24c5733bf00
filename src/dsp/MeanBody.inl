// The ladder's corner curves as their mean over each top-rate step (first-order antiderivative
// anti-aliasing), written once against a vector type V like CurveBody.inl, whose tanhOf and
// sinOf it uses: include it right after CurveBody.inl, in the same namespace.
//
// Between two sub-samples the input is taken as the straight line from v0 (the previous one) to
// v1 (this one), and the output is the curve's mean along that line,
//
//     y = (F(v1) − F(v0)) / (v1 − v0),   F the curve's antiderivative,
//
// which is the curve's output through a one-sample box filter before it is sampled: the box's
// zeros sit on every multiple of the top rate, just where the far harmonics of a corner would
// fold back from. The mean belongs half a sub-sample earlier than v1.
//
// Both v's are taken with this sub-sample's drive (v0 = 4·drive·u0), so a gliding drive changes
// the line, never the quotient's meaning. F is never differenced as it stands: in single
// precision F(v1) − F(v0) over the tiny steps of a low note at 8x or more would be all rounding.
// Each curve's mean is written instead in a form whose difference is taken analytically:
// - grit (hard clip at ±1): the mean of v itself, (v0 + v1)/2, where both lie inside; the
//   clipped value where both lie on one side beyond; else the pieces of the line inside and
//   beyond, each integrated exactly.
// - fold (sin(k·v) up to |v| = 6, its end values beyond): −(cos k·c1 − cos k·c0)/k written as
//   2·sin(k·(c0 + c1)/2)·sin(k·(c1 − c0)/2)/k, i.e. sin at the middle times sinc of the half
//   step, for the part of the line inside; the tails' constants along the rest.
// - octave (0.8·|tanh v| + 0.2·tanh v): on one side of its corner at 0 a multiple of tanh's
//   mean, written through 2·atanh(tanh m · tanh h), the log cosh difference over a step of
//   half-length h about m; across the corner the two sides' log cosh, which add.
// Other modes do not come here (their curves have no corner to smooth).

template <class V> inline typename V::f absOf (typename V::f x) { return V::andNot (V::set1 (-0.0f), x); }

// sin(z)/z for |z| up to 2π, 1 at 0.
template <class V> inline typename V::f sincOf (typename V::f z)
{
    return V::select (V::equal (z, V::set1 (0.0f)), V::set1 (1.0f), V::div (sinOf<V> (z), z));
}

template <class V> inline typename V::f gritMean (typename V::f v0, typename V::f v1)
{
    using f = typename V::f;
    const f one = V::set1 (1.0f), half = V::set1 (0.5f);
    const f c0 = V::min (one, V::max (V::set1 (-1.0f), v0));
    const f c1 = V::min (one, V::max (V::set1 (-1.0f), v1));
    const f beyond0 = V::sub (v0, c0), beyond1 = V::sub (v1, c1);
    // ∫ from v0 to v1: (c1² − c0²)/2 inside, the clipped value times the length beyond.
    const f area = V::sub (V::add (V::mul (V::sub (c1, c0), V::mul (V::add (c0, c1), half)), V::mul (beyond1, c1)),
                           V::mul (beyond0, c0));
    const f spread = V::div (area, V::sub (v1, v0));
    const f inside = V::mul (V::add (v0, v1), half);
    const typename V::m within = V::equal (V::add (absOf<V> (beyond0), absOf<V> (beyond1)), V::set1 (0.0f));
    return V::select (within, inside, V::select (V::equal (c0, c1), c1, spread));
}

template <class V> inline typename V::f foldMean (typename V::f v0, typename V::f v1)
{
    using f = typename V::f;
    const f k = V::set1 (curves::foldScale), half = V::set1 (0.5f), edge = V::set1 (6.0f);
    const f low = V::set1 (curves::foldLowTail);
    const f high = sinOf<V> (V::mul (k, edge)); // the curve from v = 6 on, as shapeOf gives it
    const f c0 = V::max (V::set1 (-6.0f), V::min (edge, v0));
    const f c1 = V::max (V::set1 (-6.0f), V::min (edge, v1));
    // The mean of sin(k·v) from c0 to c1.
    const f middle = V::mul (V::add (c0, c1), half), reach = V::mul (V::sub (c1, c0), half);
    const f mean = V::mul (sinOf<V> (V::mul (k, middle)), sincOf<V> (V::mul (k, reach)));
    const f tail0 = V::select (V::less (v0, V::set1 (-6.0f)), low, high);
    const f tail1 = V::select (V::less (v1, V::set1 (-6.0f)), low, high);
    const f beyond0 = V::sub (v0, c0), beyond1 = V::sub (v1, c1);
    const f area = V::sub (V::add (V::mul (mean, V::sub (c1, c0)), V::mul (beyond1, tail1)), V::mul (beyond0, tail0));
    const f spread = V::div (area, V::sub (v1, v0));
    const typename V::m within = V::equal (V::add (absOf<V> (beyond0), absOf<V> (beyond1)), V::set1 (0.0f));
    return V::select (within, mean, V::select (V::equal (c0, c1), tail1, spread));
}

// atanh(x)/x as 1 + x²/3 + x⁴/5 + … + x²⁰/21: within 2e-8 for |x| <= 0.5.
template <class V> inline typename V::f atanhRatio (typename V::f x)
{
    using f = typename V::f;
    const f x2 = V::mul (x, x);
    f p = V::set1 (1.0f / 21.0f);
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 19.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 17.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 15.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 13.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 11.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 9.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 7.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 5.0f));
    p = V::add (V::mul (p, x2), V::set1 (1.0f / 3.0f));
    return V::add (V::mul (p, x2), V::set1 (1.0f));
}

// log cosh v − |v| + log 2 = log1p(e^(−2|v|)), from t = tanh v: e^(−2|v|) = (1 − |t|)/(1 + |t|)
// = w, and log1p(w) = 2·atanh(w/(2 + w)) with w/(2 + w) <= 1/3. Within about 1e-6 absolute.
template <class V> inline typename V::f coshTail (typename V::f t)
{
    using f = typename V::f;
    const f one = V::set1 (1.0f), a = absOf<V> (t);
    const f w = V::div (V::sub (one, a), V::add (one, a));
    const f r = V::div (w, V::add (V::set1 (2.0f), w));
    return V::mul (V::set1 (2.0f), V::mul (r, atanhRatio<V> (r)));
}

// log cosh v from t = tanh v: −log1p(−t²)/2 = atanh(t²/(2 − t²)) where |v| <= 1 (relative
// precision near 0, where it is v²/2), |v| − log 2 + coshTail beyond.
template <class V> inline typename V::f logCoshOf (typename V::f v, typename V::f t)
{
    using f = typename V::f;
    const f q = V::mul (t, t);
    const f s = V::div (q, V::sub (V::set1 (2.0f), q));
    const f near = V::mul (s, atanhRatio<V> (s));
    const f far = V::add (V::sub (absOf<V> (v), V::set1 (0.693147182f)), coshTail<V> (t));
    return V::select (V::greater (absOf<V> (v), V::set1 (1.0f)), far, near);
}

// Octave's antiderivative is 0.8·sign(v)·log cosh v + 0.2·log cosh v. On one side of the corner
// that is (0.8·sign + 0.2) times tanh's mean, the difference of log cosh over the step:
//     log cosh(m + h) − log cosh(m − h) = 2·atanh(tanh m · tanh h)
// (m the middle, h half the step), so the mean is atanh(z)/z · tanh m · tanh(h)/h with
// z = tanh m · tanh h, no difference taken; from |h| = 1/2 on the step is long enough to take
// the difference of |v| − log 2 + log1p(e^(−2|v|)) as it stands, |v1| − |v0| first. Across the
// corner the two log cosh add up (each from its own side) and nothing cancels.
template <class V> inline typename V::f octaveMean (typename V::f v0, typename V::f v1)
{
    using f = typename V::f;
    const f half = V::set1 (0.5f), one = V::set1 (1.0f), zero = V::set1 (0.0f);
    const f d = V::sub (v1, v0);
    const f m = V::mul (V::add (v0, v1), half), h = V::mul (d, half);
    const f T = tanhOf<V> (m), tau = tanhOf<V> (h);
    const f sincTanh = V::select (V::equal (h, zero), one, V::div (tau, h));
    f tanhMean = V::mul (V::mul (atanhRatio<V> (V::mul (T, tau)), T), sincTanh);
    const f side = V::select (V::less (V::add (v0, v1), zero), V::set1 (-0.6f), one); // 0.8·sign + 0.2

    // Long steps and steps across the corner are rare on low notes at these rates: their
    // forms are worked out only where a lane needs them.
    const typename V::m longStep = V::greater (absOf<V> (h), half);
    const typename V::m across = V::less (V::mul (v0, v1), zero);
    const bool anyLong = V::any (longStep), anyAcross = V::any (across);
    if (! anyLong && ! anyAcross)
        return V::mul (side, tanhMean);
    const f t0 = tanhOf<V> (v0), t1 = tanhOf<V> (v1);
    if (anyLong)
    {
        const f lengthy =
            V::div (V::add (V::sub (absOf<V> (v1), absOf<V> (v0)), V::sub (coshTail<V> (t1), coshTail<V> (t0))), d);
        tanhMean = V::select (longStep, lengthy, tanhMean);
    }
    const f sameSide = V::mul (side, tanhMean);
    if (! anyAcross)
        return sameSide;
    const f L0 = logCoshOf<V> (v0, t0), L1 = logCoshOf<V> (v1, t1);
    const f sign = V::bitOr (one, V::bitAnd (d, V::set1 (-0.0f)));
    const f split = V::div (
        V::add (V::mul (V::mul (V::set1 (0.8f), sign), V::add (L0, L1)), V::mul (V::set1 (0.2f), V::sub (L1, L0))), d);
    return V::select (across, split, sameSide);
}

// The mean of the curve of `mode` (2 grit, 3 octave, 4 fold) over the step from the sub-sample
// u0 to u1, with the per-lane drive: v = (drive·u)·4 as in shapeOf.
template <class V> inline typename V::f meanOf (typename V::f u0, typename V::f u1, int mode, typename V::f drive)
{
    const typename V::f four = V::set1 (4.0f);
    const typename V::f v0 = V::mul (V::mul (drive, u0), four), v1 = V::mul (V::mul (drive, u1), four);
    switch (mode)
    {
        case 2:
            return gritMean<V> (v0, v1);
        case 3:
            return octaveMean<V> (v0, v1);
        default:
            return foldMean<V> (v0, v1);
    }
}

// Whether the ladder takes the mean for this mode.
inline constexpr bool meanFor (int mode) { return mode == 2 || mode == 3 || mode == 4; }
