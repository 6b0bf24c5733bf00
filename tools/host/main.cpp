// halvrin-host: loads a VST3 bundle through the framework's hosting code and prints what a
// DAW would learn about it.

#include "Host.h"

#include <iostream>

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI framework;
    juce::String bundle = argc > 1 ? juce::String (argv[1])
                                   : juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                         .getChildFile (".vst3/Halvrin.vst3").getFullPathName();
    if (! juce::File (bundle).exists())
    {
        std::cerr << "halvrin-host: no bundle at " << bundle << "\n";
        return 1;
    }
    const auto text = host::report (bundle);
    std::cout << text;
    return text.startsWith ("error:") ? 1 : 0;
}
