#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "XDisplay.h"

// The framework's message manager exists for the whole run, as it does in a host.
int main (int argc, char** argv)
{
    prepareXDisplay();
    juce::ScopedJuceInitialiser_GUI framework;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
