#include "levelmatch/LevelMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace
{

using Triple = std::array<double, 3>;

// One thread processes chunks as the audio thread does (adopting restores at each chunk and
// publishing after the cut stage) while another restores and saves as the host's state
// thread does. Restored triples are (k, 2k, 3k); every triple the matcher publishes is
// recorded by the audio side. A read that returns anything but one of those whole triples
// (or the initial zeros) has mixed two writes. The k-th restore leaves the restored sequence at 2k, so
// the audio side can check each adoption against the counter value it adopted.
TEST (LevelMatchConcurrency, StateThreadNeverSeesTornFigures)
{
    constexpr int chunk = 32;
    constexpr int audioRounds = 150000;
    constexpr int readsPerRestore = 8;

    LevelMatch lm;
    lm.prepare (48000);

    std::vector<Triple> published (static_cast<size_t> (audioRounds));
    std::vector<Triple> reads;
    reads.reserve (1 << 20);
    std::atomic<bool> go { false }, audioDone { false };
    std::atomic<int> maxRestored { 0 };
    int adoptions = 0, tornAdoptions = 0;

    std::thread audio ([&] {
        float left[chunk], right[chunk];
        float* channels[] = { left, right };
        std::uint32_t noise = 12345;
        while (! go.load (std::memory_order_acquire))
        {}
        for (int round = 0; round < audioRounds; ++round)
        {
            // Noise whose level changes from chunk to chunk, so every publication differs.
            const float level = 0.1f + 0.4f * static_cast<float> (round % 97) / 97.0f;
            for (int i = 0; i < chunk; ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                left[i] = level * (static_cast<float> (noise >> 8) / 8388608.0f - 1.0f);
                right[i] = 0.5f * left[i];
            }
            const int adoptedBefore = lm.adoptedSeq;
            lm.begin (channels, 2, chunk, round % 1000 < 900);
            if (lm.adoptedSeq != adoptedBefore)
            {
                // The stage figures are as adopted until the stages run (the input figure is
                // measured afresh from the adopting chunk on).
                ++adoptions;
                const double k = lm.adoptedSeq / 2.0;
                if (lm.beforePower != 2 * k || lm.afterPower != 3 * k)
                    ++tornAdoptions;
            }
            for (int i = 0; i < chunk; ++i)
            {
                left[i] *= 0.5f;
                right[i] *= 0.5f;
            }
            lm.applyBoost (channels, 2, chunk);
            for (int i = 0; i < chunk; ++i)
            {
                left[i] *= 8.0f;
                right[i] *= 8.0f;
            }
            lm.applyCut (channels, 2, chunk);
            published[static_cast<size_t> (round)] = { lm.inputPower, lm.beforePower, lm.afterPower };
        }
        audioDone.store (true, std::memory_order_release);
    });

    std::thread state ([&] {
        while (! go.load (std::memory_order_acquire))
        {}
        int k = 0;
        for (long long n = 0; ! audioDone.load (std::memory_order_acquire); ++n)
        {
            if (n % readsPerRestore == 0)
            {
                ++k;
                const double figures[3] = { double (k), 2.0 * k, 3.0 * k };
                lm.restore (figures);
            }
            double figures[3];
            lm.read (figures);
            const Triple t = { figures[0], figures[1], figures[2] };
            // Consecutive repeats add nothing to check; keep the record small.
            if (reads.empty() || reads.back() != t)
                reads.push_back (t);
        }
        maxRestored.store (k);
    });

    go.store (true, std::memory_order_release);
    audio.join();
    state.join();

    std::sort (published.begin(), published.end());
    const int restores = maxRestored.load();
    long long fromRestore = 0, fromAudio = 0;
    for (const Triple& t : reads)
    {
        const double k = t[0];
        if (k >= 1 && k <= restores && k == static_cast<int> (k) && t[1] == 2 * k && t[2] == 3 * k)
        {
            ++fromRestore;
        }
        else if (std::binary_search (published.begin(), published.end(), t))
        {
            ++fromAudio;
        }
        else
        {
            ASSERT_TRUE (t[0] == 0 && t[1] == 0 && t[2] == 0) << "torn read: " << t[0] << ", " << t[1] << ", " << t[2];
        }
    }
    EXPECT_GT (fromRestore, 0);
    EXPECT_GT (fromAudio, 0);
    EXPECT_GT (adoptions, 0);
    EXPECT_EQ (tornAdoptions, 0);

    // Once the threads are quiet, the next chunk adopts the last restore and publishes it.
    float silence[chunk] = {};
    float* channels[] = { silence, silence };
    lm.begin (channels, 1, chunk, true);
    lm.applyBoost (channels, 1, chunk);
    lm.applyCut (channels, 1, chunk);
    EXPECT_EQ (lm.adoptedSeq, lm.restored.seq.load());
    double figures[3];
    lm.read (figures);
    EXPECT_EQ (figures[0], lm.inputPower);
    EXPECT_EQ (figures[2], lm.afterPower);
}

} // namespace
