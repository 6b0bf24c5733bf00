#pragma once

#include <cstddef>

// The largest host state block the processor reads: 4 MiB. A real state is about 2 kB (22
// parameters and three figures as XML); a preset of another plug-in, a damaged session or a
// crafted block can be any size, and parsing a large one cost seconds and a gigabyte of memory
// (100 MB of unknown entries: 24.5 s, 1.08 GB). A block above the cap is refused by its size
// alone, before the processor looks at any of it. Neither format's state path lets the
// framework read that much first: the VST3 component refuses a host stream that tells a size
// above the cap before a byte of it is read, and reads one that tells no size no further than
// one byte past the cap (shell/vst3/Vst3State.cpp; the framework's wrapper alone copied the whole
// stream into memory, about 0.85 ms and 1 MB per MB); the LV2 state path refuses an oversized
// string before the framework decodes it, by the size the host states (shell/lv2/Lv2State.cpp).
constexpr std::size_t maximumStateBytes = (std::size_t) 4 << 20;

// Whether a state block of this many bytes is refused unread (a negative count is no block).
inline bool stateTooLarge (long long bytes) { return bytes < 0 || (unsigned long long) bytes > maximumStateBytes; }
