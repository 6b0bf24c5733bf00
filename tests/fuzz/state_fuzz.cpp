// libFuzzer target: arbitrary bytes as host state.

#include "fuzz/StateEntry.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static juce::ScopedJuceInitialiser_GUI framework;
    static Halvrin* processor = []
    {
        auto* h = new Halvrin();
        h->prepareToPlay (48000.0, 64);
        return h;
    }();
    fuzzState (*processor, data, size);
    return 0;
}
