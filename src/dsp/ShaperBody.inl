// The shaper's block of one stream on any vector width, written once against a vector type V
// and included inside a namespace of its own by each instruction set's file (ShaperSse2.cpp,
// ShaperAvx2.cpp, ShaperAvx512.cpp) after CurveBody.inl. The layout and the folding are
// described in Rate4.h.
//
// V provides, as static functions: the vector type f with `width` lanes, its integer type i and
// its mask type m; set1, loadu, storeu; add, sub, mul, div, min, max; madd(a, b, c) = a·b + c
// (fused where the instruction set has it, else a product and a sum); bitAnd, bitOr, bitXor,
// andNot(a, b) = ~a & b; greater, less, equal giving masks; select(mask, a, b), any(mask),
// zeroWhere(mask, a); truncate, toFloat, set1i, addi, andi, shiftLeft29, asFloat, zeroi.
//
// Vectorised over time: lane l of a vector works on host sample t + l, so every output sample
// runs through exactly the same operations in the same order whatever the width and whatever
// the block length; widths that agree on madd agree on every bit.

template <class V> struct Four
{
    typename V::f u0, u1, u2, u3;
};

// Whether V can build a window that starts between two aligned vectors out of those two: a type
// with `shifts` set has V::load (an aligned address) and V::shift<s> (a, b), lanes s..width − 1
// of a followed by b's first s.
template <class V, class = void> struct Shifts
{
    static constexpr bool value = false;
};
template <class V> struct Shifts<V, std::void_t<decltype (V::shifts)>>
{
    static constexpr bool value = V::shifts;
};

// The aligned vectors of one buffer from 32 slots before p (a multiple of the width) up to the
// vector at p, and `after` vectors more; at<o>() is the window of `width` slots from p + o on
// (−32 <= o <= after·width), an aligned vector itself or two of them shifted together. Only what
// is used is loaded.
template <class V, int after = 0> struct Around
{
    static constexpr int width = V::width, before = 32 / V::width;
    typename V::f v[before + 1 + after];

    explicit Around (const float* p)
    {
        for (int k = 0; k <= before + after; ++k)
            v[k] = V::load (p + (k - before) * width);
    }
    template <int o> typename V::f at() const
    {
        static_assert (o >= -32 && o <= after * width, "a window inside the aligned stretch");
        constexpr int k = (o + 32) / width, s = (o + 32) % width;
        if constexpr (s == 0)
            return v[k];
        else
            return V::template shift<s> (v[k], v[k + 1]);
    }
};

// Every sum of the two filters, Σ (j = 0..J − 1) c_j·v_j, runs in four partial sums over
// j mod 4, each from j = r upwards (r = 0..3), then ((s0 + s1) + (s2 + s3)). Many samples at
// once keep the four partial sums of each lane in four vectors; a single sample keeps them in
// the four lanes of one vector. Both orders are the same, so both give the same bits.

// u_p for the `width` host samples from h[0] on (the history below h).
template <class V> inline Four<V> interpolateAt (const float* h, const Folded& k)
{
    using f = typename V::f;
    // Pair j: x[t − j] and x[t − 31 + j]; their sum for phase 2 and the even half of phases 1
    // and 3, their difference for the odd half.
    // Each pair is loaded once for all three sums; each sum still runs over j in its own order.
    f p[4], e[4], o[4];
    for (int r = 0; r < 4; ++r)
    {
        const f a = V::loadu (h - r), b = V::loadu (h - 31 + r);
        const f s = V::add (a, b);
        p[r] = V::mul (V::set1 (k.pairs[r]), s);
        e[r] = V::mul (V::set1 (k.evenHalf[r]), s);
        o[r] = V::mul (V::set1 (k.oddHalf[r]), V::sub (a, b));
    }
    for (int j = 4; j < 16; j += 4)
        for (int r = 0; r < 4; ++r)
        {
            const f a = V::loadu (h - j - r), b = V::loadu (h - 31 + j + r);
            const f s = V::add (a, b);
            p[r] = V::madd (V::set1 (k.pairs[j + r]), s, p[r]);
            e[r] = V::madd (V::set1 (k.evenHalf[j + r]), s, e[r]);
            o[r] = V::madd (V::set1 (k.oddHalf[j + r]), V::sub (a, b), o[r]);
        }
    const f P = V::add (V::add (p[0], p[1]), V::add (p[2], p[3]));
    const f E = V::add (V::add (e[0], e[1]), V::add (e[2], e[3]));
    const f O = V::add (V::add (o[0], o[1]), V::add (o[2], o[3]));
    return { V::mul (V::set1 (k.centre), V::loadu (h - 16)), V::add (E, O), P, V::sub (E, O) };
}

// interpolateAt for h at an aligned slot, with the same sums in the same order: every window is
// shifted together from the aligned vectors around it, so that no load splits a cache line or
// reaches over the samples just stored (the decimator below, with twice the windows, shares
// the work between the shuffles and the loads instead).
template <class V, int... j>
inline Four<V> interpolateAligned (const float* h, const Folded& k, std::integer_sequence<int, j...>)
{
    using f = typename V::f;
    const Around<V> near (h);
    f p[4], e[4], o[4];
    auto term = [&] (auto index) {
        constexpr int i = decltype (index)::value, r = i % 4;
        const f a = near.template at<-i>(), b = near.template at<-31 + i>();
        const f s = V::add (a, b);
        if constexpr (i < 4)
        {
            p[r] = V::mul (V::set1 (k.pairs[i]), s);
            e[r] = V::mul (V::set1 (k.evenHalf[i]), s);
            o[r] = V::mul (V::set1 (k.oddHalf[i]), V::sub (a, b));
        }
        else
        {
            p[r] = V::madd (V::set1 (k.pairs[i]), s, p[r]);
            e[r] = V::madd (V::set1 (k.evenHalf[i]), s, e[r]);
            o[r] = V::madd (V::set1 (k.oddHalf[i]), V::sub (a, b), o[r]);
        }
    };
    (term (std::integral_constant<int, j> {}), ...);
    const f P = V::add (V::add (p[0], p[1]), V::add (p[2], p[3]));
    const f E = V::add (V::add (e[0], e[1]), V::add (e[2], e[3]));
    const f O = V::add (V::add (o[0], o[1]), V::add (o[2], o[3]));
    return { V::mul (V::set1 (k.centre), near.template at<-16>()), V::add (E, O), P, V::sub (E, O) };
}

// interpolateAligned for two neighbouring vectors at once, h and h + width: the second's older
// windows are the first's newer ones, shifted together once for both. Each vector's sums run
// as in interpolateAligned.
template <class V, int... j>
inline void interpolateAlignedPair (const float* h, const Folded& k, Four<V>& first, Four<V>& second,
                                    std::integer_sequence<int, j...>)
{
    using f = typename V::f;
    constexpr int w = V::width;
    const Around<V, 1> near (h);
    f p[2][4], e[2][4], o[2][4];
    auto term = [&] (auto index, auto shift) {
        constexpr int i = decltype (index)::value, r = i % 4, d = decltype (shift)::value, v = d / w;
        const f a = near.template at<d - i>(), b = near.template at<d - 31 + i>();
        const f s = V::add (a, b);
        if constexpr (i < 4)
        {
            p[v][r] = V::mul (V::set1 (k.pairs[i]), s);
            e[v][r] = V::mul (V::set1 (k.evenHalf[i]), s);
            o[v][r] = V::mul (V::set1 (k.oddHalf[i]), V::sub (a, b));
        }
        else
        {
            p[v][r] = V::madd (V::set1 (k.pairs[i]), s, p[v][r]);
            e[v][r] = V::madd (V::set1 (k.evenHalf[i]), s, e[v][r]);
            o[v][r] = V::madd (V::set1 (k.oddHalf[i]), V::sub (a, b), o[v][r]);
        }
    };
    ((term (std::integral_constant<int, j> {}, std::integral_constant<int, 0> {}),
      term (std::integral_constant<int, j> {}, std::integral_constant<int, w> {})),
     ...);
    Four<V>* out[2] = { &first, &second };
    for (int v = 0; v < 2; ++v)
    {
        const f P = V::add (V::add (p[v][0], p[v][1]), V::add (p[v][2], p[v][3]));
        const f E = V::add (V::add (e[v][0], e[v][1]), V::add (e[v][2], e[v][3]));
        const f O = V::add (V::add (o[v][0], o[v][1]), V::add (o[v][2], o[v][3]));
        const f centre = v == 0 ? near.template at<-16>() : near.template at<w - 16>();
        *out[v] = { V::mul (V::set1 (k.centre), centre), V::add (E, O), P, V::sub (E, O) };
    }
}

// The same for one host sample (lane 0 of each result), the partial sums in the lanes. S is
// the four-lane type with its single-sample helpers. The newest input comes as a value, so no
// load reaches over the slot it was just stored to.
template <class S> inline Four<S> interpolateOne (const float* h, float newest, const Folded& k)
{
    using f = typename S::f;
    f P {}, E {}, O {};
    for (int g = 0; g < 16; g += 4)
    {
        // Lanes j = g..g + 3: x[t − j] (read backwards) and x[t − 31 + j].
        const f a = g == 0 ? S::newestFirst (h - 4, newest) : S::reverse (S::load4 (h - g - 3));
        const f b = S::load4 (h - 31 + g);
        const f s = S::add (a, b), d = S::sub (a, b);
        if (g == 0)
        {
            P = S::mul (S::load4 (k.pairs), s);
            E = S::mul (S::load4 (k.evenHalf), s);
            O = S::mul (S::load4 (k.oddHalf), d);
        }
        else
        {
            P = S::madd (S::load4 (k.pairs + g), s, P);
            E = S::madd (S::load4 (k.evenHalf + g), s, E);
            O = S::madd (S::load4 (k.oddHalf + g), d, O);
        }
    }
    const f e = S::pairSum (E), o = S::pairSum (O);
    return { S::mul (S::set1 (k.centre), S::loadu (h - 16)), S::add (e, o), S::pairSum (P), S::sub (e, o) };
}

// The taps as each vector of a block reads them. Where a multiply-add can take a tap straight
// from memory, broadcast on the way (AVX-512's sixteen lanes), every vector reads them afresh:
// left to itself the compiler broadcasts all 113 ahead of the loop and keeps them on the stack,
// which costs a block of one or two vectors (every block there) more than reading them where
// they are used. Only the address is hidden from the compiler; the values are the same.
template <class V> inline const Folded& tapsFor (const Folded& k)
{
    if constexpr (V::width == 16)
    {
        const Folded* p = &k;
        asm volatile ("" : "+r"(p));
        return *p;
    }
    else
    {
        return k;
    }
}

// u_p[t] for t = 0..n − 1 (plus up to width − 1 lanes past n that nobody reads); h0 points at
// the block's first input.
template <class V> inline void interpolate (const float* h0, const Folded& k, float (*u)[48], int n)
{
    for (int t = 0; t < n; t += V::width)
    {
        const Four<V> r = interpolateAt<V> (h0 + t, tapsFor<V> (k));
        V::storeu (u[0] + t, r.u0);
        V::storeu (u[1] + t, r.u1);
        V::storeu (u[2] + t, r.u2);
        V::storeu (u[3] + t, r.u3);
    }
}

template <class V, int mode> inline void shapeRow (const float* u, float* row, const float* drive, int n)
{
    for (int t = 0; t < n; t += V::width)
        V::storeu (row + t, shapeOf<V> (V::loadu (u + t), mode, V::loadu (drive + t)));
}

template <class V> inline void shape (const float* u, float* row, const float* drive, int n, int mode)
{
    switch (mode)
    {
        case 1:
            shapeRow<V, 1> (u, row, drive, n);
            break;
        case 2:
            shapeRow<V, 2> (u, row, drive, n);
            break;
        case 3:
            shapeRow<V, 3> (u, row, drive, n);
            break;
        case 4:
            shapeRow<V, 4> (u, row, drive, n);
            break;
        case 5:
            shapeRow<V, 5> (u, row, drive, n);
            break;
        default:
            shapeRow<V, 0> (u, row, drive, n);
            break;
    }
}

// The output for the `width` host samples from slot `at` on, from the sub-samples before
// each (those of the block itself included).
template <class V> inline typename V::f decimateAt (const float* y, int at, const Folded& k)
{
    using f = typename V::f;
    const float* g0 = y + at;
    const float* g1 = g0 + span;
    const float* g2 = g1 + span;
    const float* g3 = g2 + span;
    // Phase 2 against itself: y2[t − 1 − q] and y2[t − 32 + q] share taps[4q + 2].
    f p[4], s[4];
    for (int r = 0; r < 4; ++r)
        p[r] = V::mul (V::set1 (k.pairs[r]), V::add (V::loadu (g2 - 1 - r), V::loadu (g2 - 32 + r)));
    for (int q = 4; q < 16; q += 4)
        for (int r = 0; r < 4; ++r)
            p[r] = V::madd (V::set1 (k.pairs[q + r]), V::add (V::loadu (g2 - 1 - q - r), V::loadu (g2 - 32 + q + r)),
                            p[r]);
    // Phases 3 and 1 against each other: y3[t − 1 − q] and y1[t − 32 + q] share taps[4q + 1].
    for (int r = 0; r < 4; ++r)
        s[r] = V::mul (V::set1 (k.sides[r]), V::add (V::loadu (g3 - 1 - r), V::loadu (g1 - 32 + r)));
    for (int q = 4; q < 32; q += 4)
        for (int r = 0; r < 4; ++r)
            s[r] = V::madd (V::set1 (k.sides[q + r]), V::add (V::loadu (g3 - 1 - q - r), V::loadu (g1 - 32 + q + r)),
                            s[r]);
    const f sum =
        V::add (V::add (V::add (p[0], p[1]), V::add (p[2], p[3])), V::add (V::add (s[0], s[1]), V::add (s[2], s[3])));
    return V::add (sum, V::mul (V::set1 (k.centre), V::loadu (g0 - 16)));
}

// decimateAt for `at` an aligned slot, with the same sums in the same order: phase 3 and the
// newer half of phase 2 from aligned vectors shifted together (the newest of them the block's
// own sub-samples, read back from the very stores that wrote them), the rest loaded as it is.
template <class V, int... q>
inline typename V::f decimateAligned (const float* y, int at, const Folded& k, std::integer_sequence<int, q...>)
{
    using f = typename V::f;
    const float* g0 = y + at;
    const float* g1 = g0 + span;
    const float* g2 = g1 + span;
    const float* g3 = g2 + span;
    const Around<V> near2 (g2), near3 (g3);
    f p[4], s[4];
    auto term = [&] (auto index) {
        constexpr int i = decltype (index)::value, r = i % 4;
        if constexpr (i < 16)
        {
            const f v = V::add (near2.template at<-1 - i>(), V::loadu (g2 - 32 + i));
            if constexpr (i < 4)
                p[r] = V::mul (V::set1 (k.pairs[i]), v);
            else
                p[r] = V::madd (V::set1 (k.pairs[i]), v, p[r]);
        }
        const f v = V::add (near3.template at<-1 - i>(), V::loadu (g1 - 32 + i));
        if constexpr (i < 4)
            s[r] = V::mul (V::set1 (k.sides[i]), v);
        else
            s[r] = V::madd (V::set1 (k.sides[i]), v, s[r]);
    };
    (term (std::integral_constant<int, q> {}), ...);
    const f sum =
        V::add (V::add (V::add (p[0], p[1]), V::add (p[2], p[3])), V::add (V::add (s[0], s[1]), V::add (s[2], s[3])));
    return V::add (sum, V::mul (V::set1 (k.centre), V::load (g0 - 16)));
}

// decimateAligned for two neighbouring vectors at once, slots at and at + width: the windows of
// phase 3 the second shares with the first are shifted together once for both. Each vector's
// sums run as in decimateAligned.
template <class V, int... q>
inline void decimateAlignedPair (const float* y, int at, const Folded& k, typename V::f& first, typename V::f& second,
                                 std::integer_sequence<int, q...>)
{
    using f = typename V::f;
    constexpr int w = V::width;
    const float* g0 = y + at;
    const float* g1 = g0 + span;
    const float* g2 = g1 + span;
    const float* g3 = g2 + span;
    const Around<V, 1> near2 (g2), near3 (g3);
    f p[2][4], s[2][4];
    auto term = [&] (auto index, auto shift) {
        constexpr int i = decltype (index)::value, r = i % 4, d = decltype (shift)::value, v = d / w;
        if constexpr (i < 16)
        {
            const f t = V::add (near2.template at<d - 1 - i>(), V::loadu (g2 + d - 32 + i));
            if constexpr (i < 4)
                p[v][r] = V::mul (V::set1 (k.pairs[i]), t);
            else
                p[v][r] = V::madd (V::set1 (k.pairs[i]), t, p[v][r]);
        }
        const f t = V::add (near3.template at<d - 1 - i>(), V::loadu (g1 + d - 32 + i));
        if constexpr (i < 4)
            s[v][r] = V::mul (V::set1 (k.sides[i]), t);
        else
            s[v][r] = V::madd (V::set1 (k.sides[i]), t, s[v][r]);
    };
    ((term (std::integral_constant<int, q> {}, std::integral_constant<int, 0> {}),
      term (std::integral_constant<int, q> {}, std::integral_constant<int, w> {})),
     ...);
    f* out[2] = { &first, &second };
    for (int v = 0; v < 2; ++v)
    {
        const f sum = V::add (V::add (V::add (p[v][0], p[v][1]), V::add (p[v][2], p[v][3])),
                              V::add (V::add (s[v][0], s[v][1]), V::add (s[v][2], s[v][3])));
        *out[v] = V::add (sum, V::mul (V::set1 (k.centre), V::load (g0 + v * w - 16)));
    }
}

// The same for one host sample (lane 0), the partial sums in the lanes.
template <class S> inline typename S::f decimateOne (const float* y, int at, const Folded& k)
{
    using f = typename S::f;
    const float* g0 = y + at;
    const float* g1 = g0 + span;
    const float* g2 = g1 + span;
    const float* g3 = g2 + span;
    f p {}, s {};
    for (int g = 0; g < 16; g += 4)
    {
        const f v = S::add (S::reverse (S::load4 (g2 - 4 - g)), S::load4 (g2 - 32 + g));
        p = g == 0 ? S::mul (S::load4 (k.pairs), v) : S::madd (S::load4 (k.pairs + g), v, p);
    }
    for (int g = 0; g < 32; g += 4)
    {
        const f v = S::add (S::reverse (S::load4 (g3 - 4 - g)), S::load4 (g1 - 32 + g));
        s = g == 0 ? S::mul (S::load4 (k.sides), v) : S::madd (S::load4 (k.sides + g), v, s);
    }
    return S::add (S::add (S::pairSum (p), S::pairSum (s)), S::mul (S::set1 (k.centre), S::loadu (g0 - 16)));
}

// The whole block: W is the main width, N the four-lane type of short blocks and S the same
// four lanes with the single-sample helpers (loadu/storeu of the first lane only, load4 of all
// four, reverse, pairSum, newestFirst, gather). A single sample shapes its four sub-samples as
// one vector; the curve works lane by lane, so the bits are those of the wider forms.
// Whether every sub-sample of the n samples from slot `at` is +0 (bit for bit).
inline bool allZero (const float* y, int at, int n)
{
    unsigned bits = 0;
    for (int p = 0; p < 4; ++p)
        for (int t = 0; t < n; ++t)
        {
            unsigned b;
            __builtin_memcpy (&b, y + p * span + at + t, sizeof b);
            bits |= b;
        }
    return bits == 0;
}

// n floats: blocks of 32 and 16 (a full sub-block, or the piece a host block of 16 makes) copy
// a fixed length, which compiles to a few vector moves instead of a library call.
inline void copy (float* to, const float* from, int n)
{
    if (n == 32)
        for (int t = 0; t < 32; ++t)
            to[t] = from[t];
    else if (n == 16)
        for (int t = 0; t < 16; ++t)
            to[t] = from[t];
    else
        for (int t = 0; t < n; ++t)
            to[t] = from[t];
}

// A block of one host sample (a host sending one sample at a time): its four sub-samples
// shaped as one vector. Kept apart from `block`, whose buffers for many samples would
// otherwise make every single sample pay for setting up their stack frame.
template <class N, class S>
inline bool one (const float* x, float* y, int at, const float* drive, float* out, const Folded& k, int mode)
{
    const Four<S> u = interpolateOne<S> (x + at, x[at], k);
    const typename N::f v = S::gather (u.u0, u.u1, u.u2, u.u3);
    float shaped[4];
    N::storeu (shaped, shapeOf<N> (v, mode, N::set1 (drive[0])));
    for (int p = 0; p < 4; ++p)
        y[p * span + at] = shaped[p];
    S::storeu (out, decimateOne<S> (y, at, k));
    return true;
}

// The block of n = 2..32 samples (a single one goes through `one`, see the callers).
template <class W, class N, class S>
[[gnu::noinline]] bool block (const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& k,
                              int mode, bool quiet)
{
    if (n == 1)
        return one<N, S> (x, y, at, drive, out, k, mode);
    alignas (64) float u[4][48];
    alignas (64) float d[48];
    alignas (64) float o[48];
    copy (d, drive, n);
    // The lanes a last vector computes past the block see the last drive (nobody reads them);
    // a block of whole vectors has none.
    const int width = n <= 4 ? N::width : W::width;
    for (int t = n; t % width != 0; ++t)
        d[t] = drive[n - 1];
    // The soft clipper's correction is +0 wherever it does not clip: a block that leaves the
    // decimator nothing but zeros to sum needs no sums.
    const bool skippable = quiet && mode == 5;
    if (n <= 4)
    {
        interpolate<N> (x + at, k, u, n);
        for (int p = 0; p < 4; ++p)
            shape<N> (u[p], y + p * span + at, d, n, mode);
        if (skippable && allZero (y, at, n))
            return false;
        for (int t = 0; t < n; t += N::width)
            N::storeu (o + t, decimateAt<N> (y, at + t, k));
    }
    else
    {
        // Where the block starts on a whole vector of both buffers (blocks of 32 and 16 always
        // do), the windows come from aligned vectors.
        bool aligned = false;
        if constexpr (Shifts<W>::value)
        {
            constexpr std::uintptr_t bytes = W::width * sizeof (float);
            aligned = reinterpret_cast<std::uintptr_t> (x + at) % bytes == 0
                && reinterpret_cast<std::uintptr_t> (y + at) % bytes == 0 && span % W::width == 0;
        }
        // Two vectors at a time where the block has them, then one: only with 32 registers,
        // which hold both vectors' partial sums.
        constexpr bool pairs = W::width == 16;
        if constexpr (Shifts<W>::value)
            if (aligned)
            {
                int t = 0;
                auto put = [&] (const Four<W>& r, int from) {
                    W::storeu (u[0] + from, r.u0);
                    W::storeu (u[1] + from, r.u1);
                    W::storeu (u[2] + from, r.u2);
                    W::storeu (u[3] + from, r.u3);
                };
                for (; pairs && t + W::width < n; t += 2 * W::width)
                {
                    Four<W> a, b;
                    interpolateAlignedPair<W> (x + at + t, tapsFor<W> (k), a, b, std::make_integer_sequence<int, 16> {});
                    put (a, t);
                    put (b, t + W::width);
                }
                for (; t < n; t += W::width)
                    put (interpolateAligned<W> (x + at + t, tapsFor<W> (k), std::make_integer_sequence<int, 16> {}), t);
            }
        if (! aligned)
            interpolate<W> (x + at, k, u, n);
        for (int p = 0; p < 4; ++p)
            shape<W> (u[p], y + p * span + at, d, n, mode);
        if (skippable && allZero (y, at, n))
            return false;
        if constexpr (Shifts<W>::value)
            if (aligned)
            {
                int t = 0;
                for (; pairs && t + W::width < n; t += 2 * W::width)
                {
                    typename W::f a, b;
                    decimateAlignedPair<W> (y, at + t, tapsFor<W> (k), a, b, std::make_integer_sequence<int, 32> {});
                    W::storeu (o + t, a);
                    W::storeu (o + t + W::width, b);
                }
                for (; t < n; t += W::width)
                    W::storeu (o + t, decimateAligned<W> (y, at + t, tapsFor<W> (k), std::make_integer_sequence<int, 32> {}));
            }
        if (! aligned)
            for (int t = 0; t < n; t += W::width)
                W::storeu (o + t, decimateAt<W> (y, at + t, tapsFor<W> (k)));
    }
    copy (out, o, n);
    return true;
}
