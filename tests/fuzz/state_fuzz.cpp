// libFuzzer target: arbitrary bytes as host state.

#include "fuzz/StateEntry.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Kept for the life of the process and never destroyed: the framework's own shutdown must not
    // run from static destructors, after the objects it tidies up are already gone.
    static auto* framework = new juce::ScopedJuceInitialiser_GUI();
    (void) framework;
    static Halvrin* processor = [] {
        auto* h = new Halvrin();
        h->prepareToPlay (48000.0, 64);
        return h;
    }();
    fuzzState (*processor, data, size);
    return 0;
}
