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
// - octave (0.8·|tanh v| + 0.2·tanh v): its one corner lies at v = 0. A step that crosses it is
//   split there and each side integrated by its own midpoint; a step on one side of it, where
//   the curve is smooth, takes the curve at the step's middle. Both are the antiderivative's
//   quotient up to the curve's curvature times the step squared (tanh'' vanishes at the corner,
//   so the split costs nothing there).
// Other modes do not come here (their curves have no corner to smooth).

template <class V> inline typename V::f absOf (typename V::f x) { return V::andNot (V::set1 (-0.0f), x); }

// The octave curve at x, as shapeOf computes it.
template <class V> inline typename V::f octaveAt (typename V::f x)
{
    const typename V::f t = tanhOf<V> (x);
    return V::add (V::mul (V::set1 (0.8f), absOf<V> (t)), V::mul (V::set1 (0.2f), t));
}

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

template <class V> inline typename V::f octaveMean (typename V::f v0, typename V::f v1)
{
    using f = typename V::f;
    const f half = V::set1 (0.5f);
    const f middle = octaveAt<V> (V::mul (V::add (v0, v1), half));
    // Crossing the corner: (0 − v0)·f(v0/2) + (v1 − 0)·f(v1/2) over the step (never 0 here).
    const f split =
        V::div (V::sub (V::mul (octaveAt<V> (V::mul (v1, half)), v1), V::mul (octaveAt<V> (V::mul (v0, half)), v0)),
                V::sub (v1, v0));
    return V::select (V::less (V::mul (v0, v1), V::set1 (0.0f)), split, middle);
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
