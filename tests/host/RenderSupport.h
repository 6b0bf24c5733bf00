#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>
#include <vector>

// Helpers shared by the renderer's test files.

// Little- and big-endian unsigned integers of n bytes, for writing file fixtures byte by byte.
inline std::string le (uint32_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (char) ((v >> (8 * i)) & 0xff);
    return s;
}

inline std::string be (uint32_t v, int n)
{
    std::string s;
    for (int i = n - 1; i >= 0; --i)
        s += (char) ((v >> (8 * i)) & 0xff);
    return s;
}

// The non-empty lines of a tool's output.
inline std::vector<std::string> lines (const std::string& text)
{
    std::vector<std::string> out;
    for (auto& l : juce::StringArray::fromLines (juce::String (text)))
        if (l.isNotEmpty())
            out.push_back (l.toStdString());
    return out;
}

// A test with a folder of its own in the temporary directory, made before it and removed after.
class InTempFolder : public ::testing::Test
{
protected:
    explicit InTempFolder (const char* prefix) : prefix (prefix) {}

    void SetUp() override
    {
        folder =
            juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (prefix + juce::Uuid().toString());
        ASSERT_TRUE (folder.createDirectory());
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File file (const juce::String& name) const { return folder.getChildFile (name); }

    juce::File folder;

private:
    juce::String prefix;
};
