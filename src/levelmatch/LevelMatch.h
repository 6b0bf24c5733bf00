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
    bool accepted = false;  // this chunk's input measurement was taken over
    bool active = false;    // matching is on for this chunk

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
