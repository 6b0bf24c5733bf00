#pragma once

// Counts what the audio thread must never do: heap calls (operator new and delete, malloc,
// calloc, realloc, free and the aligned variants) and waits on locks (pthread mutexes, rwlocks,
// semaphores).
//
// The hook counts only on the thread that armed it, so whatever other threads do meanwhile
// (the message thread, a host's workers) cannot make a test fail or pass. Arm it around the
// call under test only: the test's own assertions allocate. Typical use:
//
//     allocationHook::arm();
//     processor.processBlock (buffer, midi);
//     const auto counts = allocationHook::disarm();
//     EXPECT_EQ (counts.allocations, 0) << allocationHook::describe (counts);
//
// The implementation lives in tests/unit/AllocationHook.cpp; any other test executable gets it
// with a one-line .cpp that includes that file. It replaces the allocator entry points and the
// lock functions for the whole executable, forwarding to the C library.

#include <string>

namespace allocationHook
{
struct Counts
{
    long allocations = 0; // new, new[], malloc, calloc, realloc, aligned allocations
    long releases = 0;    // delete, delete[], free, and realloc's release of a block
    long locks = 0;       // mutex, rwlock and semaphore acquisitions and attempts

    static constexpr int kept = 64;
    void* where[kept] {}; // return addresses of the first counted calls
    char kind[kept] {};   // and what each was: 'a' allocation, 'r' release, 'l' lock
    int whereCount = 0;

    long total() const { return allocations + releases + locks; }
};

// False when this build cannot replace the allocator (sanitizer builds own malloc and the
// lock functions); tests then skip.
bool available();

// Starts counting on the calling thread, from zero.
void arm();

// Stops counting on the calling thread and returns what was counted since arm().
Counts disarm();

// The counts and the symbols of the first callers, for a failure message.
std::string describe (const Counts& counts);
} // namespace allocationHook
