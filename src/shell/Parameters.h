#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

#include "shell/ParameterTable.h"

// A choice's or toggle's state texts from the parameter table, lowest first.
juce::StringArray textsOf (int index);

// Whether the host is FL Studio. Asked of the framework once per process, at the first
// parameter construction; every instance sees the same answer afterwards.
bool inFlStudio();
// Test hook: replaces the process-wide answer (the next layout built uses it).
void setInFlStudio (bool isFl);

// A knob: the framework's float parameter, except that a value that is not finite (NaN or an
// infinity) never becomes its value, whatever path it arrives by (host automation, setValue, a
// conversion of text); the knob keeps the value it had. The framework's own setValue would store
// it (an infinity clamped to a range end), so the value lives here, stored and converted exactly
// as the framework does for finite values. Conversions of a non-finite value (which listeners
// such as the editor's controls make with the value they were sent) give the current value.
// Read it through getValue, get() of this class or the raw value; the framework's base class
// keeps an unused copy at the default.
class FiniteFloat : public juce::AudioParameterFloat
{
public:
    FiniteFloat (const juce::ParameterID& id, const juce::String& name, juce::NormalisableRange<float> plainRange,
                 float defaultValue);

    // The value held is always finite, so its conversion goes straight to the plain range (what
    // the guarded one does with a finite value, without its indirect calls: hosts call this for
    // every automated parameter of every block).
    float getValue() const override { return plain().convertTo0to1 (plain().snapToLegalValue (get())); }
    void setValue (float newValue) override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return guarded; }

    // The value in the parameter's units.
    float get() const noexcept { return current.load (std::memory_order_relaxed); }

private:
    const juce::NormalisableRange<float>& plain() const noexcept { return range; }

    std::atomic<float> current;
    juce::NormalisableRange<float> guarded;
};

// A choice (drive character, monitor mode) that keeps its choice when a non-finite value arrives;
// otherwise the framework's choice parameter, with its value held here as FiniteFloat does.
class FiniteChoice : public juce::AudioParameterChoice
{
public:
    FiniteChoice (const juce::ParameterID& id, const juce::String& name, const juce::StringArray& choices,
                  int defaultIndex);

    // As FiniteFloat's: the value held is finite, so the plain range converts it.
    float getValue() const override
    {
        return plain().convertTo0to1 (plain().snapToLegalValue (current.load (std::memory_order_relaxed)));
    }
    void setValue (float newValue) override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return guarded; }

    int getIndex() const noexcept { return juce::roundToInt (current.load (std::memory_order_relaxed)); }

private:
    const juce::NormalisableRange<float>& plain() const noexcept
    {
        return juce::AudioParameterChoice::getNormalisableRange();
    }

    std::atomic<float> current;
    juce::NormalisableRange<float> guarded;
};

// An on/off switch. It stores the snapped value (0 or 1) of whatever normalised value it is given,
// so that what a host reads back, what the state saves and what a restore installs agree; a value
// that is not finite leaves it as it was. The snapping is the range's: 0.5 and above is on for the
// plain switches. The framework's bool keeps the raw value it was given, so the value lives here.
class Switch : public juce::AudioParameterBool
{
public:
    Switch (const juce::ParameterID& id, const juce::String& name, bool defaultValue);

    float getValue() const override { return state.load (std::memory_order_relaxed); }
    void setValue (float newValue) override;
    // Conversions and texts of a non-finite value give the current position.
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return guarded; }
    juce::String getText (float value, int maximumLength) const override;

    // The switch's position (hides the framework's, which would read its own unused copy).
    bool get() const noexcept { return getValue() >= 0.5f; }

private:
    std::atomic<float> state;
    juce::NormalisableRange<float> guarded;
};

// The clip switch. A switch whose normalised range snaps strictly above one half to on,
// so that its raw value, its text and every conversion agree (0.5 itself is off). A value that
// is not finite converts to the switch's current position.
class ClipSwitch : public Switch
{
public:
    ClipSwitch (const juce::ParameterID& id, const juce::String& name, bool defaultValue);
    ~ClipSwitch() override = default;

    juce::String getText (float value, int maximumLength) const override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override { return switchRange; }

    juce::NormalisableRange<float> switchRange;
};

juce::AudioProcessorValueTreeState::ParameterLayout layout();
