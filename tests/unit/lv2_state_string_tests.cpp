// The LV2 state string check (shell/lv2/StateString.h) against what the framework's wrapper
// writes (MemoryBlock::toBase64Encoding) and the damaged forms around it, including both sides
// of the state cap.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <string>

#include "shell/lv2/StateString.h"

namespace
{
std::string encoded (size_t bytes)
{
    juce::MemoryBlock block (bytes);
    for (size_t i = 0; i < bytes; ++i)
        static_cast<char*> (block.getData())[i] = (char) (i * 37 + 11);
    return block.toBase64Encoding().toStdString();
}

bool decodable (const std::string& s, bool withZero = true)
{
    return lv2state::decodable (s.c_str(), s.size() + (withZero ? 1 : 0));
}
}

TEST (Lv2StateString, AcceptsWhatTheWrapperWritesUpToTheCap)
{
    for (size_t bytes :
         { (size_t) 1, (size_t) 2, (size_t) 3, (size_t) 4, (size_t) 728, (size_t) 2048, maximumStateBytes })
    {
        SCOPED_TRACE (bytes);
        EXPECT_TRUE (decodable (encoded (bytes)));
        EXPECT_TRUE (decodable (encoded (bytes), false)); // a host that stores it without the zero
    }
}

TEST (Lv2StateString, RefusesEveryOtherForm)
{
    const auto good = encoded (100);
    const auto dot = good.find ('.');
    const std::pair<const char*, std::string> cases[] = {
        { "empty", "" },
        { "negative count", "-1.AAAA" },
        { "plus sign", "+" + good },
        { "leading space", " " + good },
        { "no count", good.substr (dot) },
        { "no dot", good.substr (0, dot) + good.substr (dot + 1) },
        { "more than seven digits", "0000000" + good },
        { "one letter short", good.substr (0, good.size() - 1) },
        { "one letter over", good + "A" },
        { "a letter outside the alphabet", good.substr (0, good.size() - 1) + "/" },
        { "a space inside", good.substr (0, dot + 3) + " " + good.substr (dot + 4) },
        { "one byte above the cap", encoded (maximumStateBytes + 1) },
        { "a count above the cap with short text", std::to_string (maximumStateBytes + 1) + ".AAAA" },
    };
    for (const auto& [name, text] : cases)
        EXPECT_FALSE (decodable (text)) << name;

    // Text after a terminating zero is not part of the string (the framework stops there too).
    const auto withTail = good + std::string (1, '\0') + "garbage";
    EXPECT_TRUE (lv2state::decodable (withTail.c_str(), withTail.size()));
    // A size beyond the longest string a block within the cap can be is refused unread.
    EXPECT_FALSE (lv2state::decodable (good.c_str(), lv2state::longestString + 1));
    EXPECT_FALSE (lv2state::decodable (nullptr, 10));
}
