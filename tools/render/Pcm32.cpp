/*
 * Converts a finished float WAV to integer samples without changing its size: it walks the chunks,
 * rewrites the format tag, then reads, converts and writes back the sample data in blocks of 64
 * KB. Failures are gathered in one error text that stops the loops, and the file is closed on each
 * path after a successful open. The work is done in place, so after an error the file may be part
 * converted.
 */
#include "Pcm32.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "Files.h"

namespace render
{
namespace
{
// Each byte is widened to unsigned 32 bits before shifting, since a top byte of 0x80 or more would
// overflow a signed int.
uint32_t le32 (const uint8_t* p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

bool readAt (int fd, void* to, size_t n, off_t at) { return ::pread (fd, to, n, at) == (ssize_t) n; }
bool writeAt (int fd, const void* from, size_t n, off_t at) { return ::pwrite (fd, from, n, at) == (ssize_t) n; }

// As the framework reads 32-bit integers back (value / 2^31), limited to full scale.
int32_t toInt32 (float v)
{
    // NaN is the one value unequal to itself; it would pass through clamp, and converting it to an
    // integer is undefined.
    if (v != v)
        return 0;
    // In double, as 2147483647 has no exact float. 1.0 scales to 2147483648 and is clamped to
    // 2147483647; -1.0 fits exactly.
    const double scaled = std::round ((double) v * 2147483648.0);
    return (int32_t) std::clamp (scaled, -2147483648.0, 2147483647.0);
}
} // namespace

juce::String floatWavToInt32 (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return reason (errno);
    juce::String error;
    off_t at = 12, formatAt = -1;
    const off_t size = (off_t) file.getSize();
    uint8_t head[8];
    // A file past 4 GB is RF64: its data size is in the 'ds64' chunk the writer puts first.
    uint8_t start[36] = {};
    const bool rf64 = readAt (fd, start, sizeof (start), 0) && std::memcmp (start, "RF64", 4) == 0;
    const uint64_t rf64Data = (uint64_t) le32 (start + 28) | (uint64_t) le32 (start + 32) << 32;
    while (error.isEmpty() && at + 8 <= size && readAt (fd, head, 8, at))
    {
        // In RF64 the data chunk's own 32-bit length field cannot hold the size, so the 64-bit one
        // is used.
        const uint64_t length = rf64 && std::memcmp (head, "data", 4) == 0 ? rf64Data : le32 (head + 4);
        if (std::memcmp (head, "fmt ", 4) == 0)
        {
            uint8_t f[28] = {};
            if (! readAt (fd, f, length >= 28 ? 28 : 16, at + 8))
                error = "cannot read back its format";
            const int tag = f[0] | f[1] << 8;
            // The plain float tag, or the extensible format's sub-format (its first two bytes).
            const off_t tagAt = tag == 0xfffe ? at + 8 + 24 : at + 8;
            const uint8_t pcm[2] = { 1, 0 };
            if (error.isEmpty() && ! writeAt (fd, pcm, 2, tagAt))
                error = reason (errno);
            formatAt = tagAt;
        }
        else if (std::memcmp (head, "data", 4) == 0 && formatAt >= 0)
        {
            std::vector<uint8_t> block (1 << 16);
            for (off_t done = 0; error.isEmpty() && done < (off_t) length;)
            {
                // Whole samples only: 1 to 3 stray bytes at the end round down to 0 and end the
                // loop.
                const size_t n = (size_t) std::min<off_t> ((off_t) block.size(), (off_t) length - done) & ~(size_t) 3;
                if (n == 0)
                    break;
                if (! readAt (fd, block.data(), n, at + 8 + done))
                {
                    error = "cannot read back its samples";
                    break;
                }
                for (size_t i = 0; i < n; i += 4)
                {
                    float v;
                    std::memcpy (&v, block.data() + i, 4);
                    const auto s = (uint32_t) toInt32 (v);
                    const uint8_t b[4] = { (uint8_t) s, (uint8_t) (s >> 8), (uint8_t) (s >> 16), (uint8_t) (s >> 24) };
                    std::memcpy (block.data() + i, b, 4);
                }
                if (! writeAt (fd, block.data(), n, at + 8 + done))
                    error = reason (errno);
                done += (off_t) n;
            }
            break;
        }
        // Chunks are padded to an even length: a length of 5 advances by 8 + 5 + 1.
        at += 8 + (off_t) length + (off_t) (length & 1);
    }
    if (error.isEmpty() && formatAt < 0)
        error = "its format chunk was not found";
    if (::close (fd) != 0 && error.isEmpty())
        error = reason (errno);
    return error;
}
}
