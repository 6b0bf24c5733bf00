/*
 * Checks what choosing a factory preset does to the parameters, to the stream of gestures and to
 * the undo history. The hand-written table is turned by expectedChanges into the ordered list of
 * writes a preset should make, and two tests hold the editor to that list: one compares the end
 * state, the other the events as they arrive. The remaining tests use literal values or snapshots
 * taken before the preset. Where undo is examined, the timer callback runs before the history is
 * cleared, so that the set-up leaves no step behind.
 */
#include "editor_Support.h"

#include <optional>

using namespace editortest;

namespace
{
using namespace params;

// The factory presets as the product defines them, written out independently of the editor's
// preset table: lane entries (mode, drive, low, high, wet, width) and the other settings.
struct LaneEntry
{
    // drive to width stand in the order of five consecutive parameter indices starting at amountA
    // or amountB; expectedChanges relies on that.
    int mode, drive, low, high, wet, width;
};
struct Expected
{
    const char* name;
    // An empty lane stays at its defaults; a filled b also means that lane B is switched on.
    std::optional<LaneEntry> a, b;
    std::vector<std::pair<int, float>> other;
};

// These values, 0 to 4, are compared with the plain value of the mode parameters, so their order
// matters.
enum
{
    smooth,
    warm,
    grit,
    octave,
    fold
};

// clang-format off
const Expected expectedPresets[12] = {
    { "Initial", {}, {}, {} },
    { "Kick body", LaneEntry { warm, 57, 68, 1900, -5, 100 }, {}, {} },
    { "Attack", LaneEntry { grit, 53, 400, 11500, -12, 100 }, {}, {} },
    { "Sub octave", LaneEntry { octave, 39, 28, 2500, -9, 100 }, {}, {} },
    { "Bass edge", LaneEntry { grit, 59, 200, 7500, -8, 100 }, {}, {} },
    { "808 growl", LaneEntry { octave, 46, 32, 2200, -10, 100 }, LaneEntry { grit, 50, 240, 7200, -14, 100 }, {} },
    { "Folded", LaneEntry { fold, 73, 90, 6000, -6, 100 }, {}, {} },
    { "Feather", LaneEntry { smooth, 26, 110, 4700, -10, 100 }, {}, {} },
    { "Bus dirt", LaneEntry { warm, 43, 81, 2500, -7, 100 }, LaneEntry { grit, 45, 377, 9500, -13, 100 }, { { clip, 1.0f } } },
    { "Pressure", LaneEntry { warm, 69, 62, 3600, -2, 100 }, LaneEntry { fold, 59, 220, 9000, -6, 100 }, { { clip, 1.0f } } },
    { "Wide grit", LaneEntry { warm, 51, 87, 2000, -6, 65 }, LaneEntry { grit, 54, 365, 9400, -10, 155 },
      { { dip, -3.0f }, { clip, 1.0f }, { ceiling, -1.0f } } },
    { "Mono bass", LaneEntry { smooth, 48, 50, 2100, -4, 0 }, LaneEntry { octave, 38, 73, 3000, -12, 0 }, { { dip, -1.0f } } },
};
// clang-format on

bool kept (int i) { return i == input || i == output || i == match || i == bypass; }

// The changes a preset makes, in order: (index, plain value), with no value meaning the default.
std::vector<std::pair<int, std::optional<float>>> expectedChanges (int id)
{
    std::vector<std::pair<int, std::optional<float>>> changes;
    if (id == 0)
        return changes;
    // The reset also covers parameters set again further down, so an index can occur twice: preset
    // 6 lists enableB first as default, then as 1.
    for (int i = 0; i < count; ++i)
        if (! kept (i))
            changes.push_back ({ i, std::nullopt });
    // Ids outside the table, such as 13 or -4, are expected to give the bare reset, just as id 1
    // does.
    if (id < 2 || id > 12)
        return changes;
    const auto& e = expectedPresets[id - 1];
    // Lane B's switch comes before its mode and values. Preset 6 gives enableB 1, modeB 2, then by
    // first + k amountB 50, lowB 240, highB 7200, wetB -14 and widthB 100.
    auto lane = [&changes] (int first, int mode, const LaneEntry& l) {
        if (first == amountB)
            changes.push_back ({ enableB, 1.0f });
        changes.push_back ({ mode, (float) l.mode });
        const int values[5] = { l.drive, l.low, l.high, l.wet, l.width };
        for (int k = 0; k < 5; ++k)
            changes.push_back ({ first + k, (float) values[k] });
    };
    if (e.a)
        lane (amountA, modeA, *e.a);
    if (e.b)
        lane (amountB, modeB, *e.b);
    for (const auto& [index, value] : e.other)
        changes.push_back ({ index, value });
    return changes;
}

// Every parameter away from its default, the four kept ones included.
void scramble (Rig& rig)
{
    for (int i = 0; i < count; ++i)
    {
        const float d = rig.param (i).getDefaultValue();
        auto& p = rig.param (i);
        // Taking off 0.37 or adding 0.41 stays within 0 to 1, and the trip through the plain value
        // lands on one the parameter can hold.
        p.setValueNotifyingHost (p.convertTo0to1 (p.convertFrom0to1 (d > 0.5f ? d - 0.37f : d + 0.41f)));
    }
    // On a switch, 0.41 can snap back to 0, so these are set outright.
    for (int i : { enableB, clip, bypass })
        rig.setPlain (i, 1.0f);
    rig.setPlain (input, 6.0f);
    rig.setPlain (match, 0.0f);
}
} // namespace

TEST (Preset, EachGivesTheDefaultsPlusItsOwnSettingsAndKeepsTheGainStaging)
{
    for (int id = 1; id <= 12; ++id)
    {
        SCOPED_TRACE (expectedPresets[id - 1].name);
        Rig rig;
        scramble (rig);
        const auto before = rig.normalised();
        rig.ui->preset (id);

        // A later change to the same index overwrites the earlier one, which leaves the value the
        // parameter should end on.
        std::vector<std::optional<float>> finalPlain (count);
        for (const auto& [index, value] : expectedChanges (id))
            finalPlain[(size_t) index] = value;
        for (int i = 0; i < count; ++i)
        {
            SCOPED_TRACE (params::ids[i]);
            auto& p = rig.param (i);
            // Kept parameters must match exactly. Set values get a tolerance that grows with their
            // size: about 11.5 at 11500, and 0.0001 at zero.
            if (kept (i))
                EXPECT_EQ (p.getValue(), before[(size_t) i]);
            else if (finalPlain[(size_t) i])
                EXPECT_NEAR (rig.plain (i), *finalPlain[(size_t) i],
                             1e-3f * std::abs (*finalPlain[(size_t) i]) + 1e-4f);
            else
                EXPECT_NEAR (p.getValue(), p.getDefaultValue(), 1e-6f);
        }
        EXPECT_FLOAT_EQ (rig.plain (input), 6.0f);
        EXPECT_FLOAT_EQ (rig.plain (match), 0.0f);
        EXPECT_FLOAT_EQ (rig.plain (dry), 0.0f);
        EXPECT_FLOAT_EQ (rig.plain (monitor), 0.0f);
    }
}

TEST (Preset, ChangesArriveInOrderAsCompleteGestures)
{
    // The rig is not scrambled here, so resets are expected as gestures even where a parameter
    // already holds its default.
    for (int id : { 1, 2, 6, 9, 11, 12, 13, 99, -4 })
    {
        SCOPED_TRACE (id);
        Rig rig;
        ParameterLog log (rig.proc);
        rig.ui->preset (id);

        const auto changes = expectedChanges (id);
        // Change k occupies events 3k to 3k + 2, so a wrong total has to stop the test before the
        // loop indexes the log.
        ASSERT_EQ (log.events.size(), 3 * changes.size());
        for (size_t k = 0; k < changes.size(); ++k)
        {
            const auto [index, value] = changes[k];
            auto& p = rig.param (index);
            const float normalised = value ? p.convertTo0to1 (*value) : p.getDefaultValue();
            EXPECT_EQ (log.events[3 * k], (ParameterLog::Event { ParameterLog::Event::begin, index, 0 })) << k;
            EXPECT_EQ (log.events[3 * k + 1], (ParameterLog::Event { ParameterLog::Event::value, index, normalised }))
                << k;
            EXPECT_EQ (log.events[3 * k + 2], (ParameterLog::Event { ParameterLog::Event::end, index, 0 })) << k;
        }
    }
}

TEST (Preset, IdZeroDoesNothingAtAll)
{
    Rig rig;
    scramble (rig);
    rig.ui->timerCallback();
    rig.proc.undoManager.clearUndoHistory();
    ParameterLog log (rig.proc);
    rig.ui->preset (0);
    // Gives a late undo step the chance to appear before the history is checked.
    rig.ui->timerCallback();
    EXPECT_TRUE (log.events.empty());
    EXPECT_FALSE (rig.proc.undoManager.canUndo());
}

TEST (Preset, OneUndoStepTakesTheWholePresetBack)
{
    for (int id : { 1, 6, 11 })
    {
        SCOPED_TRACE (id);
        Rig rig;
        scramble (rig);
        rig.ui->timerCallback();
        rig.proc.undoManager.clearUndoHistory();
        const auto before = rig.normalised();

        rig.ui->preset (id);
        rig.ui->preset (7); // a second preset right away is a step of its own
        // Two undos must be enough for two presets; a step left over would show as canUndo still
        // being true.
        rig.proc.undoManager.undo();
        rig.proc.undoManager.undo();
        expectSame (rig.normalised(), before, 1e-5f);
        EXPECT_FALSE (rig.proc.undoManager.canUndo());
    }
}

TEST (Preset, LaterPresetsUndoEarlierOnes)
{
    Rig rig;
    // Preset 6 fills lane B and preset 3 does not use it, so lane B must return to its defaults:
    // lowB from 240 to 150, highB from 7200 to 16000, wetB from -14 to 0.
    rig.ui->preset (6);
    rig.ui->preset (3);
    EXPECT_FLOAT_EQ (rig.plain (enableB), 0.0f);
    for (auto [index, value] : { std::pair { amountB, 50.0f },
                                 { lowB, 150.0f },
                                 { highB, 16000.0f },
                                 { wetB, 0.0f },
                                 { widthB, 100.0f },
                                 { modeB, 2.0f } })
        EXPECT_NEAR (rig.plain (index), value, 1e-3f) << params::ids[index];

    // Preset 11 sets dip, clip and ceiling, which preset 2 does not name, so the second call must
    // reset them.
    rig.ui->preset (11);
    EXPECT_FLOAT_EQ (rig.plain (dip), -3.0f);
    EXPECT_FLOAT_EQ (rig.plain (ceiling), -1.0f);
    rig.ui->preset (2);
    EXPECT_FLOAT_EQ (rig.plain (dip), -7.9f);
    EXPECT_FLOAT_EQ (rig.plain (clip), 0.0f);
    EXPECT_NEAR (rig.plain (ceiling), -0.3f, 1e-5f);
}
