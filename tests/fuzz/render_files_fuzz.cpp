// libFuzzer target: arbitrary bytes as an input file handed to halvrin-render.
//
// The bytes go through the renderer's own opening checks, the framework's readers behind them
// and the metadata carried into each output format (FileEntry.h). Run with -malloc_limit_mb=64:
// no input may make the readers ask for more than that at once.

#include "fuzz/FileEntry.h"

namespace
{
struct Session
{
    juce::File folder = juce::File::createTempFile ("render-files-fuzz");
    Session() { folder.createDirectory(); }
    ~Session() { folder.deleteRecursively(); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Session* session = new Session(); // lives for the whole run, as the fuzzer's process does
    fuzzFile (session->folder, data, size);
    return 0;
}
