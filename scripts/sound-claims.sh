#!/usr/bin/env bash
# Measures what the README says about the sound, through the built VST3 (build/halvrin-render):
#
#   bash scripts/sound-claims.sh [VST3 bundle]      (default: the build's own bundle)
#
# 1. Phase of the whole output against the input, and what a 50/50 sum with the untouched track
#    loses, for steady sines of 30 to 120 Hz at -20 dBFS: "Kick body" in "Full mix" and in "Dry
#    only", the defaults in "Dry only", and the sum with a second instance of the same settings in
#    "Dry only" instead of the untouched track.
# 2. What level match does to 20-60 Hz of full-range material: the demo's kick and bass loop and
#    a bare 808 (a 50 Hz sine gliding down from 65 Hz, decaying), output against input, for
#    "Initial", "Wide grit" and "Kick body" with MATCH on.
# 3. How far true peaks (8x oversampled) go over the ceiling, with CLIP on and OUTPUT +12 dB into
#    it, at ceilings of -0.3 and -1 dB, MATCH off and on, on the loop with "Initial" and "Wide grit".
# Prints one table per measurement. Needs python3 (standard library only) and a display for the
# renderer (run under xvfb-run -a without one).
set -euo pipefail
cd "$(dirname "$0")/.."
bundle=${1:-build/Halvrin_artefacts/Release/VST3/Halvrin.vst3}
render=build/halvrin-render
[ -x "$render" ] || { echo "build first: $render is missing"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
r() { "$render" --plugin "$bundle" --bits 24 --overwrite "$@" >/dev/null; }

python3 - "$work" <<'EOF'
import math, struct, sys, wave
work = sys.argv[1]
rate = 48000
def write(name, left, right=None):
    right = left if right is None else right
    with wave.open(f"{work}/{name}", "wb") as w:
        w.setnchannels(2); w.setsampwidth(3); w.setframerate(rate)
        frames = bytearray()
        for a, b in zip(left, right):
            for v in (a, b):
                frames += struct.pack("<i", max(-8388607, min(8388607, int(round(v * 8388607)))))[:3]
        w.writeframes(bytes(frames))
for f in (30, 40, 50, 60, 70, 80, 100, 120):
    n = rate * 3
    write(f"sine{f}.wav", [0.1 * math.sin(2 * math.pi * f * i / rate) for i in range(n)])
# A bare 808: four hits a second apart, each gliding from 65 to 50 Hz and decaying over 0.8 s.
s, phase = [], 0.0
for i in range(rate * 4):
    t = (i % rate) / rate
    f = 50 + 15 * math.exp(-t / 0.04)
    phase += 2 * math.pi * f / rate
    if i % rate == 0:
        phase = 0.0
    s.append(0.7 * math.exp(-t / 0.35) * math.sin(phase))
write("808.wav", s)
EOF
"$render" --demo-input "$work/loop.wav" >/dev/null

for f in 30 40 50 60 70 80 100 120; do
  r --preset "Kick body" "$work/sine$f.wav" "$work/kick-full-$f.wav"
  r --preset "Kick body" --set monitor="Dry only" "$work/sine$f.wav" "$work/kick-dry-$f.wav"
  r --set monitor="Dry only" "$work/sine$f.wav" "$work/default-dry-$f.wav"
done
for p in "Initial" "Wide grit" "Kick body"; do
  tag=${p// /-}
  r --preset "$p" --set match=on "$work/loop.wav" "$work/match-loop-$tag.wav"
  r --preset "$p" --set match=on "$work/808.wav" "$work/match-808-$tag.wav"
done
for p in "Initial" "Wide grit"; do
  for m in off on; do
    for c in -0.3 -1; do
      r --preset "$p" --set clip=on --set output=12 --set ceiling=$c --set match=$m "$work/loop.wav" "$work/peak-${p// /-}-$m$c.wav"
    done
  done
done

python3 - "$work" <<'EOF'
import cmath, math, struct, sys, wave
work = sys.argv[1]
def read(name):
    with wave.open(f"{work}/{name}") as w:
        raw = w.readframes(w.getnframes()); ch = w.getnchannels()
    v = [int.from_bytes(raw[i:i + 3], "little", signed=True) / 8388607 for i in range(0, len(raw), 3)]
    return v[0::ch]
def component(x, f, start=48000):  # the complex amplitude at f over whole periods after 1 s
    n = int(round((len(x) - start - 12000) * f / 48000)) * 48000 // f
    return sum(x[start + i] * cmath.exp(-2j * math.pi * f * i / 48000) for i in range(n)) * 2 / n

print("1. Output against the input for steady sines at -20 dBFS (latency removed)")
print("   Hz | Kick body: phase  50/50 sum | Kick body Dry only: phase  sum | defaults Dry only: phase  sum | Kick body + 2nd instance Dry only: sum")
for f in (30, 40, 50, 60, 70, 80, 100, 120):
    x = component(read(f"sine{f}.wav"), f)
    row = [f"{f:5d}"]
    for kind in ("kick-full", "kick-dry", "default-dry"):
        y = component(read(f"{kind}-{f}.wav"), f)
        loss = 20 * math.log10(abs(x + y) / (abs(x) + abs(y)))
        row.append(f"{math.degrees(cmath.phase(y / x)):+7.1f} deg {loss:+6.1f} dB")
    full, dry = component(read(f"kick-full-{f}.wav"), f), component(read(f"kick-dry-{f}.wav"), f)
    row.append(f"{20 * math.log10(abs(full + dry) / (abs(full) + abs(dry))):+6.1f} dB")
    print(" | ".join(row))

def band(x, low=20.0, high=60.0):  # energy between low and high (two 2nd-order high- and low-passes each)
    def biquad(x, b0, b1, b2, a1, a2):
        y, z1, z2 = [], 0.0, 0.0
        for v in x:
            o = b0 * v + z1; z1 = b1 * v - a1 * o + z2; z2 = b2 * v - a2 * o; y.append(o)
        return y
    def coeffs(f, kind):
        w = 2 * math.pi * f / 48000; a = math.sin(w) / math.sqrt(2); c = math.cos(w); a0 = 1 + a
        if kind == "lp":
            return ((1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - a) / a0)
        return ((1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - a) / a0)
    for _ in range(2):
        x = biquad(x, *coeffs(high, "lp")); x = biquad(x, *coeffs(low, "hp"))
    return sum(v * v for v in x[48000:])
print("\n2. 20-60 Hz of the output against the input, MATCH on (dB)")
print("   preset     | kick and bass loop | bare 808")
base_loop, base_808 = band(read("loop.wav")), band(read("808.wav"))
for p in ("Initial", "Wide grit", "Kick body"):
    tag = p.replace(" ", "-")
    a = 10 * math.log10(band(read(f"match-loop-{tag}.wav")) / base_loop)
    b = 10 * math.log10(band(read(f"match-808-{tag}.wav")) / base_808)
    print(f"   {p:10s} | {a:+6.2f}             | {b:+6.2f}")

def true_peak(x):  # 8x oversampled with a Hann-windowed sinc of 64 taps per phase, near the peaks
    peak = max(abs(v) for v in x); tp = peak
    taps = 32
    kernel = [[0.0] * (2 * taps) for _ in range(8)]
    for ph in range(8):
        for k in range(-taps + 1, taps + 1):
            t = k - ph / 8
            s = 1.0 if t == 0 else math.sin(math.pi * t) / (math.pi * t)
            kernel[ph][k + taps - 1] = s * (0.5 + 0.5 * math.cos(math.pi * t / taps))
    for i in range(taps, len(x) - taps):
        if abs(x[i]) < peak * 0.7:
            continue
        for ph in range(1, 8):
            v = sum(x[i + k] * kernel[ph][k + taps - 1] for k in range(-taps + 1, taps + 1))
            tp = max(tp, abs(v))
    return 20 * math.log10(peak), 20 * math.log10(tp)
print("\n3. CLIP on, OUTPUT +12 dB, kick and bass loop: sample peak and true peak (dBFS / dBTP)")
for p in ("Initial", "Wide grit"):
    for m in ("off", "on"):
        for c in ("-0.3", "-1"):
            sp, tp = true_peak(read(f"peak-{p.replace(' ', '-')}-{m}{c}.wav"))
            print(f"   {p:9s} MATCH {m:3s} ceiling {c:>4s} dB: sample peak {sp:+6.2f}, true peak {tp:+6.2f} ({tp - float(c):+5.2f} dB over the ceiling)")
EOF
