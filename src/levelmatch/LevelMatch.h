#pragma once

#include <atomic>

// Automatic level matching: keeps the processed output about as loud as the unprocessed input.
//
// Three long-term loudness figures are measured as running means of K-weighted power (the
// broadcast loudness pre-filter: a high shelf followed by a high-pass, squared and summed over
// the channels): the raw input, the mix just before the clip stage and the signal after it.
// From them come two gains applied in place: a boost before the clip stage that can only raise
// the level and a cut after it that can only lower it, both limited to 24 dB and gliding with a
// 50 ms time constant. The measurements always run; "match" only decides whether the gains aim
// at the matching values or at 1.
//
// Threads: prepare, begin, apply and measure run on the audio thread. restore and read run on
// the thread that restores and saves state and touch only the hand-over fields. Each side
// writes its own set of figures under its own sequence counter, which is odd while a write is
// under way; readers retry or fall back and never wait.
struct LevelMatch {
    // The weighting filters of one measuring point, for up to two channels.
    struct Detector {
        // One second-order section in transposed direct form II, in double precision.
        struct Section {
            double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;

            double tick(double x) {
                const double y = b0 * x + z1;
                z1 = z2 + b1 * x - a1 * y;
                z2 = b2 * x - a2 * y;
                return y;
            }
        };

        Section shelf[2], highpass[2];

        // K-weighting coefficients for the given sample rate on both channels, state cleared.
        void tune(double sampleRate);

        // Runs the chunk through the filters and returns the updated running mean of the power.
        // count advances by one per sample up to span: an exact average until then, an
        // exponential one with weight 1/span after. fast, when given, is smoothed towards each
        // sample's power with fastCoeff. Only the first two channels are measured.
        double measure(float* const* channels, int numChannels, int numSamples, double mean, double count,
                       double span, double* fast, double fastCoeff);
    };

    // The output gain's path through a chunk: a linear ramp as the engine's smoother holds it
    // (its value before the chunk, its target, the step per sample and the samples left) and
    // the same arithmetic, so that it yields the very gains the mix applied.
    struct Path {
        float current = 1, target = 1, step = 0;
        int remaining = 0;
        float next() {
            if (remaining > 0) {
                if (--remaining == 0)
                    current = target;
                else
                    current += step;
            }
            return current;
        }
    };
    // Hand-over to the state thread: the audio thread's live figures (input, before, after).
    std::atomic<double> publishedFigures[3] = {{0.0}, {0.0}, {0.0}};
    std::atomic<int> publishedSeq{0};
    // Hand-over from the state thread: figures of a restored state, waiting to be adopted.
    std::atomic<double> restoredFigures[3] = {{0.0}, {0.0}, {0.0}};
    std::atomic<int> restoredSeq{0};
    // The restoredSeq whose figures the audio thread took over last (audio thread only).
    int adoptedSeq = 0;
    // adoptedSeq as of the last write of publishedFigures.
    std::atomic<int> publishedAdoptedSeq{0};

    Detector inputDetector, beforeDetector, afterDetector;

    double inputPower = 0, beforePower = 0, afterPower = 0; // mean K-weighted power, summed over channels
    double span = 1;        // averaging span in samples, 1.5 s
    double count = 0;       // samples averaged so far, at most span
    double fast = 0;        // input power smoothed over 20 ms: the silence gate
    double fastCoeff = 0;
    double gainCoeff = 0;   // 50 ms glide of both gains
    double boost = 1;       // gain before the clip stage
    double cut = 1;         // gain after the clip stage
    double chunkCount = 0;  // count at the start of the current chunk
    bool accepted = false;  // the last finished cell's input measurement was taken over
    bool active = false;    // matching is on for this chunk

    // The update grid. The figures, the gate's verdict and the gains' targets move only at
    // the ends of cells of gridSize samples counted from prepare, never at the ends of the
    // host's blocks, so that the output does not depend on how the host cuts the audio: a
    // bounce sounds like the playback. Within a cell each stage glides towards the target
    // taken at the cell's start; the samples of a cell are measured as they come and taken
    // over (or, when the gate is shut, dropped) at its end.
    static constexpr int gridSize = 32;
    // Cell ends one chunk may hold; the render pipeline keeps chunks within longestChunk.
    static constexpr int markCapacity = 512;
    static constexpr int longestChunk = gridSize * markCapacity;
    // The input side's verdict at a cell end within the current chunk, for the stages: the
    // input figure and the count after it, and whether the cell was taken over.
    struct Mark {
        double input = 0, count = 0;
        bool accepted = false;
    };
    Mark marks[markCapacity] = {};
    int markCount = 0;
    int phase = 0;              // samples into the current cell
    double cellCount = 0;       // count as it runs on inside the current cell
    double pendingInput = 0, pendingBefore = 0, pendingAfter = 0; // running means inside the cell
    // The chunk's start, where the stages begin: cell position, count, input figure.
    int chunkPhase = 0;
    double chunkCellCount = 0;
    double chunkInput = 0;
    // The boost's target per cell of the chunk (the first is the cell the chunk starts in).
    double boostAims[markCapacity + 1] = {};

    // Following the output gain. The output gain sits before the mix's measuring point, so the
    // figure there scales with its square: when it moves, the before figure and the boost are
    // carried along in the same ramp (the boost absorbing the change as far as its limits let
    // it), and the part of the change that reaches the clip stage carries the after figure and
    // the cut along, one clip delay later. Held settings never take these paths.
    Path output;                 // this chunk's output gain path
    int clipDelay = 0;           // the clip stage's delay in samples
    double outputRef = 1;        // output gain the before figure and the boost are expressed at
    double cutRef = 1;           // output gain the after figure and the cut are expressed at
    // Per sample, for the cut stage one clip delay later: the output gain, the boost's intended
    // level (its gain times outputRef) and the boost the stage applied.
    static constexpr int ringSize = 512;
    struct Step {
        float output, intent, applied;
    };
    Step ring[ringSize] = {};
    int ringPos = 0;
    int ringMoving = 0;          // samples until the ring holds only steady steps again

    // Transition guard: for 1.5 s after a setting other than the output gain moves, while the
    // figures cannot yet know the new setting's loudness, output peaks are held within 2.5 dB
    // of the peak level before the change (instant attack, 50 ms release). Idle otherwise.
    double peakHold = 0;         // decaying peak of the output, the guard's reference
    double peakDecay = 1;
    double guardLimit = 0;
    double guardGain = 1;
    double releaseCoeff = 0;
    double guardRemaining = 0;   // samples the guard stays armed

    Step tail[ringSize] = {};    // the previous chunk's last clip delay of steps (as many as the chunk reads)
    // The boost stage's start for this chunk, to replay its steps for the cut stage; the
    // target turns to the next cell's at every cell end, as it did in the boost stage.
    struct Replay {
        Path path;
        double gain = 1, target = 1;
        int phase = 0, cell = 0;
        Step next(const LevelMatch& m);
    } replay, boostRun;
    bool boostTracking = false, cutTracking = false;

private:
    Step steady() const;
    Step stepAt(int i) const;
    double unabsorbed(const Step& step) const;
    // One cell's piece of the chunk, samples from..from+numSamples, towards target.
    void boostStage(float* const* channels, int numChannels, int from, int numSamples, double target);
    void cutStage(float* const* channels, int numChannels, int from, int numSamples, double target, Replay& r);
    void guard(float* const* channels, int numChannels, int numSamples);
public:

    // Before each chunk: the output gain's path through it, the clip stage's delay in samples,
    // and whether any other setting moved (in the block the chunk starts). Without it the
    // output gain counts as 1 and nothing as moved.
    void follow(const Path& outputGain, int clipDelay, bool settingsMoved);

    void prepare(double sampleRate);
    // Start of a chunk, on the unprocessed input: adopts restored figures, measures, gates.
    void begin(float* const* channels, int numChannels, int numSamples, bool active);
    // Measures a stage and scales the chunk by its gain: final = false is the boost before the
    // clip stage, final = true the cut after it, which also publishes the figures.
    void apply(float* const* channels, int numChannels, int numSamples, bool final);

    // State thread: hands figures of a restored state to the audio thread (already validated
    // and rounded by the caller).
    void restore(const double (&figures)[3]);
    // State thread: the figures to save, read lock-free: the restored ones until the audio
    // thread has taken them over and published, the live ones after that.
    void read(double (&figures)[3]) const;

private:
    static double matchGain(double p, double q);
};
