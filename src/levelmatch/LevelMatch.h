#pragma once

#include <algorithm>
#include <atomic>

#include "engine/Ramp.h"
#include "levelmatch/Detector.h"

// Automatic level matching: keeps the processed output about as loud as the unprocessed input.
//
// Three long-term loudness figures are measured as running means of K-weighted power (the
// broadcast loudness pre-filter: a high shelf followed by a high-pass, squared and summed over
// the channels): the raw input, the mix just before the clip stage and the signal after it.
// From them come two gains applied in place: a boost before the clip stage that can only raise
// the level and a cut after it that can only lower it, limited to 24 and 36 dB and gliding with a
// 50 ms time constant. The measurements always run; "match" only decides whether the gains aim
// at the matching values or at 1.
//
// Threads: prepare, begin, applyBoost and applyCut run on the audio thread. restore and read
// run on the thread that restores and saves state and touch only the hand-over fields. Each
// side writes its own set of figures under its own sequence counter, which is odd while a
// write is under way; readers retry or fall back and never wait.
struct LevelMatch
{
    // Three figures (input, before, after) handed from one thread to another without a lock:
    // the writer makes the sequence odd while it writes; a reader that finds it odd, or
    // changed across its reading, has seen a torn set and must not use it.
    struct Handover
    {
        std::atomic<double> value[3] = { { 0.0 }, { 0.0 }, { 0.0 } };
        std::atomic<int> seq { 0 };

        void write (const double (&figures)[3])
        {
            seq.fetch_add (1);
            for (int k = 0; k < 3; ++k)
                value[k].store (figures[k], std::memory_order_release);
            seq.fetch_add (1);
        }

        // A whole set and the sequence it was written under, or false for a torn one.
        bool read (double (&figures)[3], int& at) const
        {
            at = seq.load (std::memory_order_acquire);
            if (at & 1)
                return false;
            for (int k = 0; k < 3; ++k)
                figures[k] = value[k].load (std::memory_order_acquire);
            return seq.load (std::memory_order_acquire) == at;
        }
    };

    // To the state thread: the audio thread's live figures.
    Handover published;
    // From the state thread: figures of a restored state, waiting to be adopted.
    Handover restored;
    // The restored sequence whose figures the audio thread took over last (audio thread only).
    int adoptedSeq = 0;
    // While set, restored figures wait: the settings they belong to are not in force yet.
    bool holdRestore = false;
    bool heard = false; // audio passed the gate since the last prepare
    // adoptedSeq as of the last write of the published figures.
    std::atomic<int> publishedAdoptedSeq { 0 };
    // What the audio thread last wrote into `published` (audio thread only): as the handover
    // starts, zeros under sequence 0.
    double handed[3] = { 0, 0, 0 };
    int handedSeq = 0;

    Detector inputDetector, beforeDetector, afterDetector;

    double inputPower = 0, beforePower = 0, afterPower = 0; // mean K-weighted power, summed over channels
    double rate = 48000;                                    // sample rate in Hz
    double span = 1;                                        // averaging span in samples, 1.5 s
    double count = 0;                                       // samples averaged so far, at most span
    double fast = 0;                                        // input power smoothed over 20 ms: the silence gate
    double fastCoeff = 0;
    double gainCoeff = 0;  // 50 ms glide of both gains
    double boost = 1;      // gain before the clip stage
    double cut = 1;        // gain after the clip stage
    double chunkCount = 0; // count at the start of the current chunk
    bool accepted = false; // the last finished cell's input measurement was taken over
    bool active = false;   // matching is on for this chunk

    // The update grid. The figures, the gate's verdict and the gains' targets move only at
    // the ends of cells of gridSize samples counted from prepare, never at the ends of the
    // host's blocks, so that the output does not depend on how the host cuts the audio: a
    // bounce sounds like the playback. Within a cell each stage glides towards the target
    // taken at the cell's start; the samples of a cell are measured as they come and taken
    // over (or, when the gate is shut, dropped) at its end.
    // The boost reaches 24 dB. The cut reaches 36 dB: at the top of the input knob (+24 dB) the
    // driven mix comes out a little louder still than 24 dB over the input, and the output must
    // not be louder than the input.
    static constexpr float lowestGain = 0.015848932f; // -36 dB
    static constexpr float highestGain = 15.85f;      // +24 dB

    static constexpr int gridSize = 32;
    // The longest chunk begin and the stages take; Engine::process cuts blocks to it.
    static constexpr int longestChunk = 512;
    static constexpr int markCapacity = longestChunk / gridSize;
    // The input side's verdict at a cell end within the current chunk, for the stages: the
    // input figure and the count after it, whether the cell was taken over, and the age of
    // the measuring window after it.
    struct Mark
    {
        double input = 0, count = 0;
        bool accepted = false;
        int age = 0;
    };
    Mark marks[markCapacity] = {};
    int markCount = 0;
    int phase = 0;                                                // samples into the current cell
    double cellCount = 0;                                         // count as it runs on inside the current cell
    double pendingInput = 0, pendingBefore = 0, pendingAfter = 0; // running means inside the cell
    // The chunk's start, where the stages begin: cell position, count, input figure, age.
    int chunkPhase = 0;
    double chunkCellCount = 0;
    double chunkInput = 0;
    int chunkAge = 0;
    // A fresh start's input as it lines up with the cut stage (the unprocessed input one
    // latency late), measured only while that window is young.
    Detector alignedDetector;
    double alignedPower = 0, pendingAligned = 0;
    const float* const* aligned = nullptr;
    bool fresh = false;
    double heardAfter = 0; // the after figure at the last cell end of a fresh start
    // The first milliseconds of a fresh window hold only the first beat's attack, which the
    // curves squash harder than the music that follows: the ratio over them asks for more gain
    // than the music will. The cut stands attackAllowance under that ratio while the window is
    // shorter than attackHold, and eases to it by attackEase.
    // A window that starts in silence (a change in a pause, or figures restored before the
    // music) meets the returning beat's attack first in the same way: where it takes its own
    // ratio over the anchors', the cut gets the same allowance.
    int attackHold = 0, attackEase = 0;
    bool fromSilence = false;
    // The mix's figure at each cell start of this chunk's boost stage, for the cut's cells of a
    // fresh start.
    double mixLevel[markCapacity + 1] = {};
    double cellMix = 0;

    // Following the changes. When a setting other than the output gain moves, the three
    // running means restart together, so that they average only the audio since the change,
    // input and stages over the same samples: their ratio is right for the new setting within
    // tens of milliseconds instead of after the 1.5 s span. The gains in force at the change
    // are the anchors: for the first few milliseconds the stages hold them; then, where the
    // new window disagrees with them by more than a few dB, it takes over at once (the change
    // was heard), and where it agrees the gains move from the anchors to it over a blend span
    // (the change was slight, and a young window's beat-to-beat swing must not be heard). A
    // restored state's figures anchor the same way, so figures measured on other material
    // are heard only for those first milliseconds. A run of changes in quick succession
    // (automation, a knob being turned) restarts the window at its first change and again
    // once it has been still for restartGap; in between the window grows. While the window is
    // young the gains glide faster.
    int restartGap = 0;      // samples of stillness before a run of changes counts as over
    int decideAfter = 0;     // window age before it may move the gains
    int blendSpan = 0;       // window age by which it has the gains to itself
    int youngSamples = 0;    // window age until which the gains glide fast
    double youngCoeff = 0;   // the fast glide
    int sinceChange = 0;     // samples since the last change (saturating)
    bool restartDue = false; // a run of changes is waiting to go still
    int age = 0;             // accepted samples in the window since its restart (saturating)
    bool anchored = false;   // the window has anchors to weigh against
    double anchorBoost = 1, anchorCut = 1;

    // The safety net. The gains cannot be right before the new window has measured anything;
    // for those first milliseconds of audio after a change (trustAfter, counted on audio that
    // passes the gate, so a change in a pause is caught on the first returning beat) the
    // output's peaks are held within 1.5 dB of what the old setting made of input this loud:
    // its ratio of output to input peaks, times the input's peak level now. The peak levels
    // are held through pauses (they decay only on audio). Idle otherwise.
    int trustAfter = 0;
    double inputPeak = 0;  // peak level of the unprocessed input, 3 s decay
    double outputPeak = 0; // peak level of the output, the same way
    double peakRatio = 0;  // outputPeak / inputPeak while no change is under way
    double peakDecay = 1;  // decay of both over one cell
    double netGain = 1;
    double netRelease = 0;
    double cellPeak = 0, outputCellPeak = 0; // peaks of the cell under way

    // Following the output gain. It sits before the mix's measuring point, so the figure
    // there scales with its square; the boost absorbs its moves as far as its limits allow,
    // and whatever reaches the clip stage's input moves the after figure and the cut one clip
    // delay later. The figures are re-expressed at each moving sample's gain, so that they
    // always are the mean power at the gains in force now: held settings never take these
    // paths, and nothing accumulates.
    // The output gain's path through this chunk, as the engine's smoother holds it (its value
    // before the chunk, its target, the step per sample and the samples left): stepping it
    // yields the very gains the mix applied.
    Ramp output { 1.0f, 1.0f, 0.0f, 0 };
    int clipDelay = 0;       // the clip stage's delay in samples
    double figureOutput = 1; // output gain the before figure is expressed at
    // The gain from the mix to the clip stage's input, output gain times boost, per sample;
    // the cut stage reads it one clip delay late. Until the output gain first moves (or a
    // change restarts the window) the after figure is a plain measurement and the cut ignores
    // it (held settings sound as they always have); from then on the after figure and the cut
    // follow it.
    static constexpr int ringSize = 1024;
    static constexpr int ringMask = ringSize - 1;
    double level[ringSize] = {};
    double currentLevel = 1;            // the level at the boost stage's last sample
    double cutLevel = 1;                // the level the after figure and the cut are expressed at
    long long clock = 0;                // samples since prepare at the chunk's start
    long long lastMoved = -(1LL << 40); // last sample whose level moved
    bool following = false;             // the output gain has moved, or a change restarted the window, since prepare

private:
    void restart();
    void forgetPeaks();
    double aim (double fresh, double anchor, int windowAge, bool* ownRatio = nullptr) const;
    double attackAllowance (int windowAge) const;
    // allowance: attackAllowance (windowAge), where a window from silence may need it.
    double aimCut (double own, double anchor, int windowAge, double allowance) const;
    // The same with the stage's own anchor, the allowance worked out only where it applies.
    double aimCut (double own, int windowAge) const;
    // The cut's own target for a cell's input figure: what depends on the input alone is worked
    // out once for the cell, `at` gives the target for an after figure.
    struct OwnCut
    {
        bool apart = false, slope = false;
        double input = 0, longInput = 0, slopeAfter = 0, moved = 0, lift = 1;
        double at (double after) const;
    };
    OwnCut ownCutOf (double input) const;
    // The window since a change weighs the music since then alone; a setting held from the
    // start weighs the input's longer history. Where the stage's level does not follow its
    // input's (a clip stage driven into its ceiling is nearly constant), the two ask for
    // different cuts for seconds after the change. So the input's mean is also kept as a
    // window never restarted would hold it (longInput, from each accepted cell's own mean),
    // and how the stage's level follows its input's is learnt from the new window itself: its
    // input and after figures at a reference age (slopeAfterAge) against the ones now. The
    // cut then aims at what the after figure would be over the long history. Where the two
    // means agree again, or nothing was restarted, the window's own ratio is taken as it is.
    double longInput = 0, longCount = 0;
    bool longApart = false; // longInput differs from the window's input figure
    double slopeInput = 0, slopeAfter = 0;
    bool slopeKnown = false;
    int slopeAfterAge = 0;
    double cellDecay = 1; // what a settled mean keeps of itself over one cell
    double boostCell (float* const* channels, int numChannels, int from, int numSamples, double input, double cellStart,
                      int windowAge);
    double cutCell (float* const* channels, int numChannels, int from, int numSamples, double input, double cellStart,
                    int windowAge);
    void note (int from, int numSamples, double gain);
    void net (float* const* channels, int numChannels, int from, int numSamples, bool guards, bool ends, bool accepted);
    // Walks a stage over the chunk's cells (see the cpp); run does a cell's piece and returns
    // its target, closed sees each finished cell's mark.
    template <class Run, class Closed>
    void walk (int numSamples, Detector& detector, double& figure, double& pending, double& gain, Run&& run,
               Closed&& closed);
    const Mark& markOf (int cell) const { return marks[cell < 0 ? 0 : std::min (cell, std::max (markCount - 1, 0))]; }

public:
    // Before each chunk: the output gain's path through it, the clip stage's delay in samples,
    // and whether any other setting moved (in the block the chunk starts). Without it the
    // output gain counts as 1 and nothing as moved.
    void follow (const Ramp& outputGain, int clipDelay, bool settingsMoved);

    void prepare (double sampleRate);
    // Start of a chunk, on the unprocessed input: adopts restored figures, measures, gates.
    void begin (float* const* channels, int numChannels, int numSamples, bool active);
    // The boost stage, on the mix before the clip stage: measures the chunk and scales it by
    // the boost.
    void applyBoost (float* const* channels, int numChannels, int numSamples);
    // The cut stage, on the clip stage's output: measures the chunk, scales it by the cut and
    // publishes the figures. alignedInput: the unprocessed input delayed to line up with this
    // stage (the bypass path's copy), or null.
    void applyCut (float* const* channels, int numChannels, int numSamples, const float* const* alignedInput = nullptr);

    // State thread: hands figures of a restored state to the audio thread (already validated
    // and rounded by the caller).
    void restore (const double (&figures)[3]);
    // State thread: the figures to save, read lock-free: the restored ones until the audio
    // thread has taken them over and published, the live ones after that.
    void read (double (&figures)[3]) const;

    static double matchGain (double p, double q);

    // A stretch of numSamples the engine does not run (bypass settled): nothing is measured,
    // as in a pause the gate shuts on, and the gains hold where they stand.
    void skip (int numSamples);

    // Digital silence. Whether a stretch of exact zeros can be passed over: the gate shut and
    // its power at 1e-12 or less, the detectors' filters decayed to `floor`, both gains at the
    // targets they aim at and nothing else moving them, no change or restored state waiting.
    bool still (double floor) const;
    // Before passing over silence: the decayed filters and the gate set to exact zero.
    void hush();
    // A stretch of numSamples of exact zeros, passed over: what measuring it would have done.
    // Each cell that ends in it is dropped by the shut gate; the zeros of the cell still under
    // way at its end are owed to that cell's means and measured before the next chunk.
    void silence (int numSamples);

private:
    double boostAim = 1, cutAim = 1; // the targets the stages aimed at in their last cells
    int owedZeros = 0;               // zeros at the start of the cell under way, not yet measured
    float zeros[gridSize] = {};
    void payZeros();
};
