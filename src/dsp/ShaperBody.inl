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

template <class V>
struct Four {
    typename V::f u0, u1, u2, u3;
};

// u_p for the `width` host samples from h[0] on (the history below h).
template <class V>
inline Four<V> interpolateAt(const float* h, const Folded& k) {
    using f = typename V::f;
    // Pair j: x[t − j] and x[t − 31 + j], their sum for phase 2 and the even half of phases
    // 1 and 3, their difference for the odd half. Even j into one set of sums, odd j into
    // another.
    f a = V::loadu(h), b = V::loadu(h - 31);
    f s = V::add(a, b), d = V::sub(a, b);
    f pe = V::mul(V::set1(k.pairs[0]), s), ee = V::mul(V::set1(k.evenHalf[0]), s),
      oe = V::mul(V::set1(k.oddHalf[0]), d);
    a = V::loadu(h - 1);
    b = V::loadu(h - 30);
    s = V::add(a, b);
    d = V::sub(a, b);
    f po = V::mul(V::set1(k.pairs[1]), s), eo = V::mul(V::set1(k.evenHalf[1]), s),
      oo = V::mul(V::set1(k.oddHalf[1]), d);
    for (int j = 2; j < 16; j += 2) {
        a = V::loadu(h - j);
        b = V::loadu(h - 31 + j);
        s = V::add(a, b);
        d = V::sub(a, b);
        pe = V::madd(V::set1(k.pairs[j]), s, pe);
        ee = V::madd(V::set1(k.evenHalf[j]), s, ee);
        oe = V::madd(V::set1(k.oddHalf[j]), d, oe);
        a = V::loadu(h - j - 1);
        b = V::loadu(h - 30 + j);
        s = V::add(a, b);
        d = V::sub(a, b);
        po = V::madd(V::set1(k.pairs[j + 1]), s, po);
        eo = V::madd(V::set1(k.evenHalf[j + 1]), s, eo);
        oo = V::madd(V::set1(k.oddHalf[j + 1]), d, oo);
    }
    const f e = V::add(ee, eo), o = V::add(oe, oo);
    return { V::mul(V::set1(k.centre), V::loadu(h - 16)), V::add(e, o), V::add(pe, po), V::sub(e, o) };
}

// u_p[t] for t = 0..n − 1 (plus up to width − 1 lanes past n that nobody reads); h0 points at
// the block's first input.
template <class V>
inline void interpolate(const float* h0, const Folded& k, float (*u)[48], int n) {
    for (int t = 0; t < n; t += V::width) {
        const Four<V> r = interpolateAt<V>(h0 + t, k);
        V::storeu(u[0] + t, r.u0);
        V::storeu(u[1] + t, r.u1);
        V::storeu(u[2] + t, r.u2);
        V::storeu(u[3] + t, r.u3);
    }
}

template <class V, int mode>
inline void shapeRow(const float* u, float* row, const float* drive, int n) {
    for (int t = 0; t < n; t += V::width)
        V::storeu(row + t, shapeOf<V>(V::loadu(u + t), mode, V::loadu(drive + t)));
}

template <class V>
inline void shape(const float* u, float* row, const float* drive, int n, int mode) {
    switch (mode) {
        case 1: shapeRow<V, 1>(u, row, drive, n); break;
        case 2: shapeRow<V, 2>(u, row, drive, n); break;
        case 3: shapeRow<V, 3>(u, row, drive, n); break;
        case 4: shapeRow<V, 4>(u, row, drive, n); break;
        case 5: shapeRow<V, 5>(u, row, drive, n); break;
        default: shapeRow<V, 0>(u, row, drive, n); break;
    }
}

// The output for the `width` host samples from slot `at` on, from the sub-samples before
// each (those of the block itself included).
template <class V>
inline typename V::f decimateAt(const float* y, int at, const Folded& k) {
    using f = typename V::f;
    const float* g0 = y + at;
    const float* g1 = g0 + span;
    const float* g2 = g1 + span;
    const float* g3 = g2 + span;
    // Phase 2 against itself: y2[t − 1 − q] and y2[t − 32 + q] share taps[4q + 2].
    f pe = V::mul(V::set1(k.pairs[0]), V::add(V::loadu(g2 - 1), V::loadu(g2 - 32)));
    f po = V::mul(V::set1(k.pairs[1]), V::add(V::loadu(g2 - 2), V::loadu(g2 - 31)));
    for (int q = 2; q < 16; q += 2) {
        pe = V::madd(V::set1(k.pairs[q]), V::add(V::loadu(g2 - 1 - q), V::loadu(g2 - 32 + q)), pe);
        po = V::madd(V::set1(k.pairs[q + 1]), V::add(V::loadu(g2 - 2 - q), V::loadu(g2 - 31 + q)), po);
    }
    // Phases 3 and 1 against each other: y3[t − 1 − q] and y1[t − 32 + q] share taps[4q + 1].
    f s[4];
    for (int q = 0; q < 4; ++q)
        s[q] = V::mul(V::set1(k.sides[q]), V::add(V::loadu(g3 - 1 - q), V::loadu(g1 - 32 + q)));
    for (int q = 4; q < 32; q += 4)
        for (int r = 0; r < 4; ++r)
            s[r] = V::madd(V::set1(k.sides[q + r]), V::add(V::loadu(g3 - 1 - q - r), V::loadu(g1 - 32 + q + r)), s[r]);
    const f sum = V::add(V::add(pe, po), V::add(V::add(s[0], s[1]), V::add(s[2], s[3])));
    return V::add(sum, V::mul(V::set1(k.centre), V::loadu(g0 - 16)));
}

// The whole block: W is the main width, N the four-lane type of short blocks and S the same
// four lanes loading and storing only their first (a single sample: no wide load then reaches
// over a value just stored, which the CPU would have to wait for). A single sample shapes its
// four sub-samples as one vector; the curve works lane by lane, so the bits are those of the
// wider forms.
template <class W, class N, class S>
inline void block(const float* x, float* y, int at, const float* drive, float* out, int n, const Folded& k,
                  int mode) {
    if (n == 1) {
        const Four<S> u = interpolateAt<S>(x + at, k);
        const typename N::f v = S::gather(u.u0, u.u1, u.u2, u.u3);
        float shaped[4];
        N::storeu(shaped, shapeOf<N>(v, mode, N::set1(drive[0])));
        for (int p = 0; p < 4; ++p)
            y[p * span + at] = shaped[p];
        S::storeu(out, decimateAt<S>(y, at, k));
        return;
    }
    alignas(64) float u[4][48];
    alignas(64) float d[48];
    alignas(64) float o[48];
    for (int t = 0; t < n; ++t)
        d[t] = drive[t];
    for (int t = n; t < n + 16 && t < 48; ++t)
        d[t] = drive[n - 1];
    if (n <= 4) {
        interpolate<N>(x + at, k, u, n);
        for (int p = 0; p < 4; ++p)
            shape<N>(u[p], y + p * span + at, d, n, mode);
        for (int t = 0; t < n; t += N::width)
            N::storeu(o + t, decimateAt<N>(y, at + t, k));
    } else {
        interpolate<W>(x + at, k, u, n);
        for (int p = 0; p < 4; ++p)
            shape<W>(u[p], y + p * span + at, d, n, mode);
        for (int t = 0; t < n; t += W::width)
            W::storeu(o + t, decimateAt<W>(y, at + t, k));
    }
    for (int t = 0; t < n; ++t)
        out[t] = o[t];
}
