#pragma once

// A host's state stream for a component's setState, shaped as a test or a measurement needs it:
// any size up to many gigabytes without holding it (the bytes past the given head are generated
// as they are read), telling its size by ISizeableStream, by its end position, by both or by
// neither, or telling a wrong size, and counting every byte it hands out.

#include <pluginterfaces/base/ibstream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace host
{
class StateStream final : public Steinberg::IBStream, public Steinberg::ISizeableStream
{
public:
    struct Shape
    {
        bool sizeable = true;      // offers ISizeableStream
        bool seeksToEnd = true;    // seek relative to the end works (seeks from the start always do)
        long long statedSize = -1; // what getStreamSize says; -1: the real size
    };

    // size bytes: head first, then filler. Held by the caller's one reference.
    static StateStream* make (std::vector<char> head, long long size, Shape shape, char filler = 'x')
    {
        return new StateStream (std::move (head), size, shape, filler);
    }

    long long bytesRead() const { return handedOut; }
    int references() const { return refs; }

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        using namespace Steinberg;
        *obj = nullptr;
        if (equal (iid, FUnknown::iid) || equal (iid, IBStream::iid))
            *obj = static_cast<IBStream*> (this);
        else if (equal (iid, ISizeableStream::iid) && shape.sizeable)
            *obj = static_cast<ISizeableStream*> (this);
        if (*obj == nullptr)
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return (Steinberg::uint32) ++refs; }
    Steinberg::uint32 PLUGIN_API release() override
    {
        const int left = --refs;
        if (left == 0)
            delete this;
        return (Steinberg::uint32) left;
    }

    Steinberg::tresult PLUGIN_API read (void* buffer, Steinberg::int32 numBytes,
                                        Steinberg::int32* numBytesRead) override
    {
        const auto n = numBytes > 0 ? std::min<long long> (numBytes, size - position) : 0;
        auto* out = static_cast<char*> (buffer);
        const auto fromHead = std::clamp<long long> ((long long) head.size() - position, 0, n);
        if (fromHead > 0)
            std::memcpy (out, head.data() + position, (size_t) fromHead);
        if (n > fromHead)
            std::memset (out + fromHead, filler, (size_t) (n - fromHead));
        position += n;
        handedOut += n;
        if (numBytesRead != nullptr)
            *numBytesRead = (Steinberg::int32) n;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API write (void*, Steinberg::int32, Steinberg::int32* written) override
    {
        if (written != nullptr)
            *written = 0;
        return Steinberg::kNotImplemented;
    }
    Steinberg::tresult PLUGIN_API seek (Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        long long to = pos;
        if (mode == kIBSeekCur)
            to = position + pos;
        else if (mode == kIBSeekEnd)
        {
            if (! shape.seeksToEnd)
                return Steinberg::kNotImplemented;
            to = size + pos;
        }
        else if (mode != kIBSeekSet)
            return Steinberg::kInvalidArgument;
        if (to < 0)
            return Steinberg::kResultFalse;
        position = std::min (to, size);
        if (result != nullptr)
            *result = position;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API tell (Steinberg::int64* pos) override
    {
        if (pos == nullptr)
            return Steinberg::kInvalidArgument;
        *pos = position;
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API getStreamSize (Steinberg::int64& result) override
    {
        result = shape.statedSize >= 0 ? shape.statedSize : size;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API setStreamSize (Steinberg::int64) override { return Steinberg::kNotImplemented; }

private:
    StateStream (std::vector<char> h, long long s, Shape sh, char f)
        : head (std::move (h)), size (std::max<long long> (s, (long long) head.size())), shape (sh), filler (f)
    {}

    static bool equal (const Steinberg::TUID a, const Steinberg::TUID b) { return std::memcmp (a, b, 16) == 0; }

    std::atomic<int> refs { 1 };
    const std::vector<char> head;
    const long long size;
    const Shape shape;
    const char filler;
    long long position = 0, handedOut = 0;
};
} // namespace host
