// The audio thread never allocates and never takes a lock: every processBlock below runs with
// the allocation and lock hook armed, across sample rates, prepared sizes and block lengths
// (longer than prepared too), with the settings moving between blocks so that every ramp,
// crossfade, glide and path switch of the engine is exercised.

#include "engine_fixture.h"

#include "AllocationHook.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

using namespace engineTest;

TEST (Realtime, TheHookSeesHeapCallsAndLocksOnItsOwnThreadOnly)
{
    if (! allocationHook::available())
        GTEST_SKIP() << "this build owns no allocator hook (sanitizer)";

    // Called through pointers the compiler cannot see through, so that nothing is elided.
    void* (*volatile allocateC) (size_t) = std::malloc;
    void (*volatile releaseC) (void*) = std::free;
    void* (*volatile allocate) (size_t) = &::operator new;
    void (*volatile release) (void*) noexcept = &::operator delete;
    std::mutex mutex;

    allocationHook::arm();
    void* block = allocateC (64);
    releaseC (block);
    void* object = allocate (100);
    release (object);
    mutex.lock();
    mutex.unlock();
    const auto counts = allocationHook::disarm();
    EXPECT_EQ (counts.allocations, 2) << allocationHook::describe (counts);
    EXPECT_EQ (counts.releases, 2) << allocationHook::describe (counts);
    EXPECT_EQ (counts.locks, 1) << allocationHook::describe (counts);

    // Another thread's calls never count, even while this one is armed.
    std::atomic<bool> go { false }, done { false };
    std::thread other ([&] {
        while (! go.load())
            std::this_thread::yield();
        for (int i = 0; i < 100; ++i)
            releaseC (allocateC (32));
        std::lock_guard<std::mutex> lock (mutex);
        done.store (true);
    });
    allocationHook::arm();
    go.store (true);
    while (! done.load())
        ; // spinning takes no lock
    const auto meanwhile = allocationHook::disarm();
    other.join();
    EXPECT_EQ (meanwhile.total(), 0) << allocationHook::describe (meanwhile);
}

namespace
{
// One step of a session: what changes before the block, and the block itself.
struct Step
{
    std::function<void (Rig&)> change;
    int length;
    bool hostBypass = false;
    int silentBlocks = 0; // then this many blocks of digital silence (long enough to fall asleep)
};

std::vector<Step> session (int prepared, double rate)
{
    const int asleepAfter = (int) (0.8 * rate) / prepared + 1;
    auto set = [] (const char* id, float v) { return [id, v] (Rig& r) { r.set (id, v); }; };
    const int longer = prepared * 3 + 17; // longer than prepared: cut into chunks
    // clang-format off
    std::vector<Step> steps = {
        { [] (Rig&) {}, prepared },
        { set ("enableB", 1.0f), prepared },
        { set ("amountA", 95.0f), longer },
        { set ("modeA", 4.0f), prepared },
        { set ("modeB", 0.0f), 1 },
        { set ("lowA", 300.0f), longer },
        { set ("highB", 2000.0f), prepared },
        { set ("widthA", 0.0f), prepared },
        { set ("widthB", 200.0f), 0 },
        { set ("clip", 1.0f), longer },
        { set ("ceiling", -9.0f), prepared },
        { set ("input", 12.0f), prepared },
        { set ("output", -8.0f), prepared },
        { set ("dip", 0.0f), prepared },
        { set ("monitor", 2.0f), prepared },
        { set ("enableB", 0.0f), longer },
        { set ("monitor", 1.0f), prepared },
        { set ("monitor", 3.0f), prepared },
        { set ("monitor", 4.0f), prepared },
        { set ("monitor", 0.0f), longer },
        { set ("match", 0.0f), prepared },
        { set ("bypass", 1.0f), longer },
        { set ("bypass", 0.0f), prepared },
        { [] (Rig&) {}, prepared, true },
        { set ("clip", 0.0f), longer },
        { set ("wetA", -60.0f), prepared },
        { set ("amountB", 0.0f), prepared },
        { [] (Rig& r) { r->reset(); }, longer },
        { set ("match", 1.0f), prepared },
        // Silence until the chain sleeps, a change while it sleeps, silence again, music.
        { [] (Rig&) {}, prepared, false, asleepAfter },
        { set ("output", -3.0f), prepared, false, asleepAfter },
        { [] (Rig&) {}, longer },
    };
    // clang-format on
    return steps;
}
} // namespace

TEST (Realtime, RenderNeitherAllocatesNorLocks)
{
    if (! allocationHook::available())
        GTEST_SKIP() << "this build owns no allocator hook (sanitizer)";

    struct Row
    {
        double rate;
        int channels, prepared;
    };
    const Row rows[] = { { 48000.0, 2, 512 },  { 48000.0, 2, 1 },    { 44100.0, 2, 32 },
                         { 44100.0, 1, 64 },   { 96000.0, 2, 4096 }, { 22050.0, 2, 333 },
                         { 192000.0, 2, 512 }, { 8000.0, 1, 100 },   { 48000.0, 2, 0 } };
    const auto signal = noise (2, 20000, 0.8f, 61);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.rate << " Hz, " << row.channels << " ch, prepared " << row.prepared);
        Rig rig;
        rig.prepare (row.rate, row.prepared);
        const int largest = std::max (1, row.prepared) * 3 + 17;
        juce::AudioBuffer<float> buffer (row.channels, largest);
        int position = 0;
        long allocations = 0, releases = 0, locks = 0;
        std::string first;
        for (const auto& step : session (std::max (1, row.prepared), row.rate))
        {
            step.change (rig);
            buffer.setSize (row.channels, step.length, false, false, true);
            for (int c = 0; c < row.channels; ++c)
                for (int i = 0; i < step.length; ++i)
                    buffer.setSample (c, i, signal[(size_t) c][(size_t) ((position + i) % 20000)]);
            position += step.length;

            for (int k = 0; k <= step.silentBlocks; ++k)
            {
                if (k == 1)
                    buffer.clear();
                allocationHook::arm();
                rig.block (buffer, step.hostBypass);
                const auto counts = allocationHook::disarm();

                allocations += counts.allocations;
                releases += counts.releases;
                locks += counts.locks;
                if (counts.total() > 0 && first.empty())
                    first = allocationHook::describe (counts);
                if (k > 0)
                    buffer.clear(); // (processed in place)
            }
            // (The silence went on long enough for the chain to fall asleep, so its sleep ran too.)
            if (step.silentBlocks > 0 && row.prepared > 0)
            {
                EXPECT_TRUE (rig->engine.asleep);
            }
        }
        EXPECT_EQ (allocations, 0) << first;
        EXPECT_EQ (releases, 0) << first;
        EXPECT_EQ (locks, 0) << first;
    }
}
