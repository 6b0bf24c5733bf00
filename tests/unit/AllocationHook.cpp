// Replaces the allocator entry points and the lock functions of the whole executable with
// counting versions that forward to the C library (see AllocationHook.h). Include this file
// from exactly one .cpp of an executable.

#include "AllocationHook.h"

#include <cstddef>
#include <cstdio>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes put their own versions of the allocator and lock functions in place, so the
// replacements below stay out of such builds.
#define HALVRIN_HOOK_ENABLED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test is nested because a compiler without __has_feature could not parse the call-like
// expression, even behind a && in the same condition.
#define HALVRIN_HOOK_ENABLED 0
#endif
#endif
#if ! defined(HALVRIN_HOOK_ENABLED) && defined(__linux__) && defined(__GLIBC__)
// glibc is required because the allocator hooks forward to its __libc_ entry points.
#define HALVRIN_HOOK_ENABLED 1
#endif
#ifndef HALVRIN_HOOK_ENABLED
#define HALVRIN_HOOK_ENABLED 0
#endif

#if HALVRIN_HOOK_ENABLED
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#endif

namespace
{
// Per thread and constant-initialised, so touching them never allocates.
thread_local bool armed = false;
// Keeps its values after disarm until the same thread arms again. Other threads have their own
// copy, so their calls don't show up here.
thread_local allocationHook::Counts counted;

enum class Kind
{
    allocation,
    release,
    lock
};

// Runs inside malloc and the lock functions, so it must not allocate or lock: on an armed thread
// that would re-enter a hook and recurse. It writes only to thread-local storage.
inline void note (Kind kind, void* where)
{
    if (! armed)
        return;
    switch (kind)
    {
        case Kind::allocation:
            ++counted.allocations;
            break;
        case Kind::release:
            ++counted.releases;
            break;
        case Kind::lock:
            ++counted.locks;
            break;
    }
    // The totals above keep rising once the list is full, so a long run can report more calls than
    // it lists callers.
    if (counted.whereCount < allocationHook::Counts::kept)
    {
        counted.kind[counted.whereCount] = kind == Kind::allocation ? 'a' : kind == Kind::release ? 'r' : 'l';
        counted.where[counted.whereCount++] = where;
    }
}
} // namespace

namespace allocationHook
{
// When this is false, nothing calls note: arm and disarm still work, but the counts stay as arm
// reset them. A test has to ask here before it reads zero as a result.
bool available() { return HALVRIN_HOOK_ENABLED != 0; }

void arm()
{
    // Arming twice discards what was counted so far; the two calls don't nest.
    counted = Counts {};
    armed = true;
}

Counts disarm()
{
    // Cleared first, so that nothing done while returning the copy can be counted.
    armed = false;
    return counted;
}

// Builds strings and so allocates. Call it on the copy that disarm returned, since on an armed
// thread its own work would be counted.
std::string describe (const Counts& counts)
{
    std::string text = std::to_string (counts.allocations) + " allocations, " + std::to_string (counts.releases)
        + " releases, " + std::to_string (counts.locks) + " locks";
    for (int i = 0; i < counts.whereCount; ++i)
    {
        text += "\n  from ";
#if HALVRIN_HOOK_ENABLED
        // A symbol when the address lies in an exported one; otherwise the module and the
        // offset into it, for addr2line.
        Dl_info info {};
        // dladdr returns 0 when the address lies in no loaded module; the raw pointer is then
        // printed further down.
        if (dladdr (counts.where[i], &info) != 0)
        {
            char offset[32];
            if (info.dli_sname != nullptr)
            {
                // The offset is taken from the start of the symbol: a caller at 0x1040 in a
                // function starting at 0x1000 gives "+0x40".
                std::snprintf (offset, sizeof (offset), "+0x%zx",
                               (size_t) ((char*) counts.where[i] - (char*) info.dli_saddr));
                text += std::string (info.dli_sname) + offset;
            }
            else
            {
                std::snprintf (offset, sizeof (offset), "+0x%zx",
                               (size_t) ((char*) counts.where[i] - (char*) info.dli_fbase));
                text += std::string (info.dli_fname != nullptr ? info.dli_fname : "?") + offset;
            }
            continue;
        }
#endif
        char address[32];
        std::snprintf (address, sizeof (address), "%p", counts.where[i]);
        text += address;
    }
    return text;
}
} // namespace allocationHook

#if HALVRIN_HOOK_ENABLED

extern "C"
{
    // Declared by hand because no public header offers them. Calling them directly needs no dlsym
    // lookup, which could itself allocate and come back into malloc.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
    void* __libc_memalign (size_t, size_t);
    void* __libc_valloc (size_t);
    void* __libc_pvalloc (size_t);
}

// A macro, not a function, because level 0 means the function it is expanded in. Inside a helper
// it would yield an address in the hook instead of in the hook's caller.
#define HOOK_CALLER __builtin_return_address (0)

// ---- the C allocator ---------------------------------------------------------------------------

extern "C" void* malloc (size_t size)
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_malloc (size);
}

extern "C" void* calloc (size_t count, size_t size)
{
    note (Kind::allocation, HOOK_CALLER);
    // Both factors are passed on unmultiplied, which leaves the overflow check to the C library.
    return __libc_calloc (count, size);
}

extern "C" void* realloc (void* block, size_t size)
{
    // Resizing a block counts as one allocation and one release, even if it grows in place or
    // fails; realloc (nullptr, n) counts as an allocation only.
    note (Kind::allocation, HOOK_CALLER);
    if (block != nullptr)
        note (Kind::release, HOOK_CALLER);
    return __libc_realloc (block, size);
}

extern "C" void free (void* block)
{
    // Freeing null does nothing, so it isn't counted.
    if (block != nullptr)
        note (Kind::release, HOOK_CALLER);
    __libc_free (block);
}

extern "C" void* memalign (size_t alignment, size_t size)
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_memalign (alignment, size);
}

extern "C" void* aligned_alloc (size_t alignment, size_t size)
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_memalign (alignment, size);
}

extern "C" int posix_memalign (void** result, size_t alignment, size_t size)
{
    note (Kind::allocation, HOOK_CALLER);
    // Accepts only powers of two that are multiples of the pointer size. With 8-byte pointers 16
    // passes (16 & 15 is 0), 4 fails the first test, and 24 fails the second (24 & 23 is 16). Zero
    // passes both and needs its own test. A rejected call has already been counted.
    if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    void* block = __libc_memalign (alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *result = block;
    return 0;
}

extern "C" void* valloc (size_t size)
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_valloc (size);
}

extern "C" void* pvalloc (size_t size)
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_pvalloc (size);
}

// ---- operator new and delete ------------------------------------------------------------------

namespace
{
// The operators pass in their own caller, because HOOK_CALLER here would name the operator. Going
// to __libc_malloc instead of malloc keeps one new from being counted twice.
void* allocate (size_t size, void* where)
{
    note (Kind::allocation, where);
    // malloc (0) may return null, but operator new must return a real pointer. Asking for at least
    // one byte makes null mean failure only.
    if (void* block = __libc_malloc (size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* allocateAligned (size_t size, std::align_val_t alignment, void* where)
{
    note (Kind::allocation, where);
    if (void* block = __libc_memalign (static_cast<size_t> (alignment), size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

// Serves every form of delete: blocks from __libc_malloc and __libc_memalign are both freed by
// __libc_free, so size and alignment aren't needed.
void release (void* block, void* where)
{
    if (block != nullptr)
        note (Kind::release, where);
    __libc_free (block);
}
} // namespace

void* operator new (size_t size) { return allocate (size, HOOK_CALLER); }
void* operator new[] (size_t size) { return allocate (size, HOOK_CALLER); }
void* operator new (size_t size, std::align_val_t a) { return allocateAligned (size, a, HOOK_CALLER); }
void* operator new[] (size_t size, std::align_val_t a) { return allocateAligned (size, a, HOOK_CALLER); }

// Doesn't go through allocate, which throws; here failure is reported by returning null.
void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (size_t size, const std::nothrow_t&) noexcept
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_memalign (static_cast<size_t> (a), size == 0 ? 1 : size);
}
void* operator new[] (size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    note (Kind::allocation, HOOK_CALLER);
    return __libc_memalign (static_cast<size_t> (a), size == 0 ? 1 : size);
}

void operator delete (void* p) noexcept { release (p, HOOK_CALLER); }
void operator delete[] (void* p) noexcept { release (p, HOOK_CALLER); }
void operator delete (void* p, size_t) noexcept { release (p, HOOK_CALLER); }
void operator delete[] (void* p, size_t) noexcept { release (p, HOOK_CALLER); }
void operator delete (void* p, std::align_val_t) noexcept { release (p, HOOK_CALLER); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p, HOOK_CALLER); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { release (p, HOOK_CALLER); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { release (p, HOOK_CALLER); }
// The nothrow forms run when a constructor throws after a nothrow new, so that release is counted
// too.
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p, HOOK_CALLER); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p, HOOK_CALLER); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p, HOOK_CALLER); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p, HOOK_CALLER); }

// ---- locks and waits --------------------------------------------------------------------------
//
// The real functions are looked up with dlsym once, at start-up, so that an armed thread never
// runs the lookup (which allocates). The C library's own locking inside dlsym does not go
// through these public names, so an early lookup from inside a hook cannot recurse either.

#define HOOK_LOCKS(X)                                                                                                  \
    X (int, pthread_mutex_lock, (pthread_mutex_t * m), (m))                                                            \
    X (int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))                                                         \
    X (int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))                          \
    X (int, pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t k, const struct timespec* t), (m, k, t))          \
    X (int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))                                                        \
    X (int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))                                                        \
    X (int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))                                                     \
    X (int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))                                                     \
    X (int, pthread_rwlock_timedrdlock, (pthread_rwlock_t * l, const struct timespec* t), (l, t))                      \
    X (int, pthread_rwlock_timedwrlock, (pthread_rwlock_t * l, const struct timespec* t), (l, t))                      \
    X (int, sem_wait, (sem_t * s), (s))                                                                                \
    X (int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))

namespace
{
// RTLD_NEXT finds the definition after this module in search order, so the result is the library's
// function and not the hook. A hook called before lookUpLocks has run fills its cache here itself.
template <typename Function> Function real (Function& cache, const char* name)
{
    if (cache == nullptr)
        cache = reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
    return cache;
}

// Makes one pointer per listed function, such as int (*sem_waitOriginal) (sem_t * s). Null is a
// constant initialiser, so the pointers are valid before any constructor runs.
#define HOOK_ORIGINAL(result, name, parameters, arguments) result (*name##Original) parameters = nullptr;
HOOK_LOCKS (HOOK_ORIGINAL)
#undef HOOK_ORIGINAL

__attribute__ ((constructor)) void lookUpLocks()
{
#define HOOK_LOOKUP(result, name, parameters, arguments) real (name##Original, #name);
    HOOK_LOCKS (HOOK_LOOKUP)
#undef HOOK_LOOKUP
}
} // namespace

// Counts before forwarding, so a failed try or a timed-out wait counts like a success. The list
// holds only acquiring calls, so a lock and its unlock count once. The arguments bring their own
// parentheses, which turn the pointer from real into a call.
#define HOOK_FORWARD(result, name, parameters, arguments)                                                              \
    extern "C" result name parameters                                                                                  \
    {                                                                                                                  \
        note (Kind::lock, HOOK_CALLER);                                                                                \
        return real (name##Original, #name) arguments;                                                                 \
    }
HOOK_LOCKS (HOOK_FORWARD)
#undef HOOK_FORWARD
#undef HOOK_LOCKS
#undef HOOK_CALLER

#endif
