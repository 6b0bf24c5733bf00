// The lanes' fine path (High and Ultra), included by Lane.h: renderTogether and tick with every
// recursion in double precision. The curves, the ramps and the crossfade weights are the
// single-precision path's; what differs is only the precision of the filters around the curve,
// which take the float sections' coefficients widened and keep their state in Held words.

namespace ov
{

namespace lanes
{
// W float sections' coefficients with their double states, side by side; and the states handed
// back to the lanes where keep(k) says so.
template <int W, class Get, class State>
inline Section<typename simd::Wide<W>::T> fineTogether (Get section, State held)
{
    using P = simd::Wide<W>;
    Section<typename P::T> s;
    s.b0 = P::of ([&] (int k) { return static_cast<double> (section (k).b0); });
    s.b1 = P::of ([&] (int k) { return static_cast<double> (section (k).b1); });
    s.b2 = P::of ([&] (int k) { return static_cast<double> (section (k).b2); });
    s.a1 = P::of ([&] (int k) { return static_cast<double> (section (k).a1); });
    s.a2 = P::of ([&] (int k) { return static_cast<double> (section (k).a2); });
    s.z1 = P::of ([&] (int k) { return held (k).z1; });
    s.z2 = P::of ([&] (int k) { return held (k).z2; });
    return s;
}
template <int W, class State, class Keep>
inline void fineApart (const Section<typename simd::Wide<W>::T>& s, State held, Keep keep)
{
    using P = simd::Wide<W>;
    P::spread (s.z1, [&] (int k, double z) {
        if (keep (k))
            held (k).z1 = z;
    });
    P::spread (s.z2, [&] (int k, double z) {
        if (keep (k))
            held (k).z2 = z;
    });
}
} // namespace lanes

inline double Colour::finishFine (float y, double dcPole)
{
    const double e = (static_cast<double> (y) - static_cast<double> (dcPrev)) + dcPole * fineDc;
    fineDc = e;
    dcPrev = y;
    if (! hasPostFilter (mode))
        return e * static_cast<double> (trim);
    Section<double> q = heldSection<double> (post, finePost);
    const double f = q.tick (e);
    finePost = { q.z1, q.z2 };
    return f * static_cast<double> (trim);
}

inline double Colour::tickFine (float x, float ramp, double dcPole, const Kernel& kernel)
{
    if (hasPreBell (mode))
    {
        Section<double> q = heldSection<double> (pre, finePre);
        x = static_cast<float> (q.tick (x));
        finePre = { q.z1, q.z2 };
    }
    const float drive = driveStart + driveStep * ramp;
    if (ladder != nullptr)
        return finishFine (ladder->render (x, static_cast<int> (mode), drive), dcPole);
    return finishFine (shaper.render (x, kernel, static_cast<int> (mode), drive), dcPole);
}

inline void Colour::shapeFine (const float* x, const float* ramp, float* shaped, int n, const Kernel& kernel)
{
    float filtered[32];
    if (hasPreBell (mode))
    {
        Section<double> q = heldSection<double> (pre, finePre);
        for (int j = 0; j < n; ++j)
            filtered[j] = static_cast<float> (q.tick (x[j]));
        finePre = { q.z1, q.z2 };
        x = filtered;
    }
    curve (x, ramp, shaped, n, kernel);
}

float Lane::tickFine (float x, const Kernel& kernel, int j)
{
    Section<double> h1 = heldSection<double> (hp1, fineHp1), h2 = heldSection<double> (hp2, fineHp2),
                    l = heldSection<double> (lp, fineLp);
    const float b = static_cast<float> (l.tick (h2.tick (h1.tick (x))));
    fineHp1 = { h1.z1, h1.z2 };
    fineHp2 = { h2.z1, h2.z2 };
    fineLp = { l.z1, l.z2 };
    const float ramp = static_cast<float> (j + 1) / static_cast<float> (n);
    const double pole = dcPole;
    double e = colours[activeSlot].tickFine (b, ramp, pole, kernel);
    Colour& other = colours[1 - activeSlot];
    if (fadeLeft != 0)
    {
        const double f = other.tickFine (b, ramp, pole, kernel);
        const float w = fadeWeight (j);
        e = static_cast<double> (w) * e + static_cast<double> (1.0f - w) * f;
        if (j + 1 == n)
            fadeOn();
    }
    else
    {
        other.idle (b);
    }
    Section<double> q = heldSection<double> (body, fineBody);
    const float y = static_cast<float> (q.tick (e));
    fineBody = { q.z1, q.z2 };
    return y;
}

template <int W>
void Lane::renderFine (Lane* const (&lanes)[W], const float* const (&in)[W], float* const (&out)[W],
                       const Kernel& kernel, int from, int n, int whole)
{
    using P = simd::Lanes<W>;
    using D = simd::Wide<W>;
    using T = typename P::T;
    using V = typename D::T;
    Colour* colour[W];
    bool anyPre = false, anyPost = false, allPost = true;
    for (int k = 0; k < W; ++k)
    {
        colour[k] = &lanes[k]->colours[lanes[k]->activeSlot];
        anyPre = anyPre || hasPreBell (colour[k]->mode);
        anyPost = anyPost || hasPostFilter (colour[k]->mode);
        allPost = allPost && hasPostFilter (colour[k]->mode);
    }
    auto withPre = [&] (int k) { return hasPreBell (colour[k]->mode); };
    auto withPost = [&] (int k) { return hasPostFilter (colour[k]->mode); };
    auto every = [] (int) { return true; };

    // The high-passes, the low-pass and the pre bell, widened on the way in and rounded to
    // float for the curve; the pre bell takes the band as the curve's other slot does, rounded.
    float band[W][32], belled[W][32], ramp[32];
    constexpr bool four = W == 4;
    alignas (16) float across[four ? 32 : 1][4], acrossBelled[four ? 32 : 1][4];
    {
        auto h1 = lanes::fineTogether<W> ([&] (int k) -> Biquad& { return lanes[k]->hp1; },
                                          [&] (int k) -> Held& { return lanes[k]->fineHp1; });
        auto h2 = lanes::fineTogether<W> ([&] (int k) -> Biquad& { return lanes[k]->hp2; },
                                          [&] (int k) -> Held& { return lanes[k]->fineHp2; });
        auto l = lanes::fineTogether<W> ([&] (int k) -> Biquad& { return lanes[k]->lp; },
                                         [&] (int k) -> Held& { return lanes[k]->fineLp; });
        auto pre = lanes::fineTogether<W> ([&] (int k) -> Biquad& { return colour[k]->pre; },
                                           [&] (int k) -> Held& { return colour[k]->finePre; });
        const auto preWhere = P::where (withPre);
        if constexpr (four)
        {
            lanes::interleave (in, across, n);
            for (int j = 0; j < n; ++j)
            {
                const V v = l.tick (h2.tick (h1.tick (D::widen (T (simd::load (across[j]))))));
                const T b = D::narrow (v);
                simd::store (across[j], b.v);
                if (anyPre)
                    simd::store (acrossBelled[j], simd::select (preWhere, D::narrow (pre.tick (D::widen (b))), b).v);
            }
            lanes::deinterleave (across, band, n);
            if (anyPre)
                lanes::deinterleave (acrossBelled, belled, n);
        }
        else
        {
            for (int j = 0; j < n; ++j)
            {
                const V v = l.tick (h2.tick (h1.tick (D::widen (P::of ([&] (int k) { return in[k][j]; })))));
                const T b = D::narrow (v);
                P::spread (b, [&] (int k, float y) { band[k][j] = y; });
                if (anyPre)
                    P::spread (simd::select (preWhere, D::narrow (pre.tick (D::widen (b))), b),
                               [&] (int k, float y) { belled[k][j] = y; });
            }
        }
        lanes::fineApart<W> (
            h1, [&] (int k) -> Held& { return lanes[k]->fineHp1; }, every);
        lanes::fineApart<W> (
            h2, [&] (int k) -> Held& { return lanes[k]->fineHp2; }, every);
        lanes::fineApart<W> (
            l, [&] (int k) -> Held& { return lanes[k]->fineLp; }, every);
        lanes::fineApart<W> (
            pre, [&] (int k) -> Held& { return colour[k]->finePre; }, withPre);
    }
    for (int j = 0; j < n; ++j)
        ramp[j] = static_cast<float> (from + j + 1) / static_cast<float> (whole);

    float faded[32];
    Colour* fading = nullptr;
    for (int k = 0; k < W; ++k)
    {
        colour[k]->curve (withPre (k) ? belled[k] : band[k], ramp, out[k], n, kernel);
        Colour& other = lanes[k]->colours[1 - lanes[k]->activeSlot];
        if (W == 1 && lanes[k]->fadeLeft != 0)
        {
            other.shapeFine (band[k], ramp, faded, n, kernel);
            fading = &other;
        }
        else
        {
            other.idle (band[k], n);
        }
    }

    // The DC blocker, the post filter, the trim, the crossfade and the body in double, rounded
    // to float once at the end.
    V previous = D::of ([&] (int k) { return static_cast<double> (colour[k]->dcPrev); });
    V state = D::of ([&] (int k) { return colour[k]->fineDc; });
    const V pole = D::of ([&] (int k) { return static_cast<double> (lanes[k]->dcPole); });
    const V trim = D::of ([&] (int k) { return static_cast<double> (colour[k]->trim); });
    auto post = lanes::fineTogether<W> ([&] (int k) -> Biquad& { return colour[k]->post; },
                                        [&] (int k) -> Held& { return colour[k]->finePost; });
    auto body = lanes::fineTogether<W> ([&] (int k) -> Biquad& { return lanes[k]->body; },
                                        [&] (int k) -> Held& { return lanes[k]->fineBody; });
    const auto postWhere = D::where (withPost);
    const double fadePole = lanes[0]->dcPole;
    if constexpr (four)
        lanes::interleave ({ out[0], out[1], out[2], out[3] }, across, n);
    for (int j = 0; j < n; ++j)
    {
        T shaped;
        if constexpr (four)
            shaped = T (simd::load (across[j]));
        else
            shaped = P::of ([&] (int k) { return out[k][j]; });
        const V y = D::widen (shaped);
        V e = (y - previous) + pole * state;
        state = e;
        previous = y;
        if (allPost)
            e = post.tick (e);
        else if (anyPost)
            e = simd::select (postWhere, post.tick (e), e);
        V heard = e * trim;
        if constexpr (W == 1)
            if (fading != nullptr)
            {
                const float w = lanes[0]->fadeWeight (from + j);
                heard = static_cast<double> (w) * heard
                    + static_cast<double> (1.0f - w) * fading->finishFine (faded[j], fadePole);
            }
        const T v = D::narrow (body.tick (heard));
        if constexpr (four)
            simd::store (across[j], v.v);
        else
            P::spread (v, [&] (int k, float s) { out[k][j] = s; });
    }
    if constexpr (four)
        lanes::deinterleave (across, out, n);
    D::spread (previous, [&] (int k, double v) { colour[k]->dcPrev = static_cast<float> (v); });
    D::spread (state, [&] (int k, double v) { colour[k]->fineDc = v; });
    lanes::fineApart<W> (
        post, [&] (int k) -> Held& { return colour[k]->finePost; }, withPost);
    lanes::fineApart<W> (
        body, [&] (int k) -> Held& { return lanes[k]->fineBody; }, every);
    if (fading != nullptr && from + n == whole)
        lanes[0]->fadeOn();
}

} // namespace ov
