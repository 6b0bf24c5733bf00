#pragma once

#include <cstddef>

// The largest host state block the processor reads: 4 MiB. A real state is about 2 kB (22
// parameters and three figures as XML); a preset of another plug-in, a damaged session or a
// crafted block can be any size, and reading a large one costs seconds and a gigabyte of
// memory in the XML parser. A block above the cap is refused by its stated size alone, before
// any of it is read, so the refusal takes no time whatever the block holds. The LV2 state path
// applies the same cap to the block its text would decode to.
constexpr std::size_t maximumStateBytes = (std::size_t) 4 << 20;

// Whether a state block of this many bytes is refused unread (a negative count is no block).
inline bool stateTooLarge (long long bytes)
{
    return bytes < 0 || (unsigned long long) bytes > maximumStateBytes;
}
