// libFuzzer target: arbitrary bytes as a preset file chosen in the editor's load dialog.
//
// The bytes go to a file on disk and through the dialog callback's load path, exactly as a file
// picked by the user would. Whatever the file holds, loading must return, every parameter must
// stay finite and inside its range, the tree must hold one entry per parameter, and the editor
// must still paint.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "editor/Interface.h"
#include "shell/Plugin.h"

namespace
{
struct Session
{
    juce::ScopedJuceInitialiser_GUI framework;
    Halvrin processor;
    Interface editor { processor };
    juce::File file = juce::File::createTempFile (".hvrn");
    juce::Image canvas { juce::Image::ARGB, 960, 564, true };

    Session()
    {
        editor.onFailure = [] {}; // refusals are expected; no window
    }
    ~Session() { file.deleteFile(); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Session* session = new Session(); // lives for the whole run, as the fuzzer's process does
    auto& s = *session;

    if (! s.file.replaceWithData (data, size))
        std::abort();
    s.editor.chosen (false, s.file);

    for (auto* p : s.processor.getParameters())
    {
        const float v = p->getValue();
        if (! std::isfinite (v) || v < 0.0f || v > 1.0f)
            std::abort();
    }
    for (auto* raw : s.processor.raw)
        if (! std::isfinite (raw->load()))
            std::abort();
    // Whatever was loaded, the tree is canonical: one entry per parameter and nothing else.
    const auto tree = s.processor.parameters.copyState();
    if (tree.getNumChildren() != params::count || tree.getNumProperties() != 0)
        std::abort();

    juce::Graphics g (s.canvas);
    s.editor.paint (g);
    return 0;
}
