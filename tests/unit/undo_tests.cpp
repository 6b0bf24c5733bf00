// The editor's undo history holds the user's own edits and nothing else.

#include <gtest/gtest.h>

#include <malloc.h>

#include "editor_Support.h"

using namespace editortest;

namespace
{
juce::MemoryBlock save (Halvrin& h)
{
    juce::MemoryBlock block;
    h.getStateInformation (block);
    return block;
}

// Everything a host does to the parameters between two editor edits, step by step: automation
// of every parameter (the way the VST3 wrapper hands it over), the framework moving the values
// into the parameter tree (its timer, or a save), the editor's refresh, a restore of the host's
// own save. None of it may leave anything to undo.
void hostWork (Rig& rig, int round)
{
    auto nothingToUndo = [&] (const char* step) {
        rig.proc.parameters.copyState();
        rig.ui->timerCallback();
        pump (5);
        EXPECT_FALSE (rig.proc.undoManager.canUndo()) << step << " in round " << round;
    };
    for (int i = 0; i < params::count; ++i)
    {
        auto& p = rig.param (i);
        p.setValue ((float) ((round * 7 + i * 3) % 10) / 9.0f);
        p.sendValueChangedMessageToListeners (p.getValue());
    }
    nothingToUndo ("automation");
    const auto block = save (rig.proc);
    rig.setPlain (params::amountA, 12.0f + (float) round);
    rig.proc.setStateInformation (block.getData(), (int) block.getSize());
    nothingToUndo ("restore");
}

size_t heapInUse() { return mallinfo2().uordblks; }
} // namespace

TEST (Undo, HostChangesNeverEnterTheHistory)
{
    Rig rig;
    for (int round = 0; round < 5; ++round)
        hostWork (rig, round);
    EXPECT_FALSE (rig.proc.undoManager.canUndo());
    EXPECT_FALSE (rig.ui->undoButton.isEnabled());

    const auto before = rig.normalised();
    rig.ui->undoButton.onClick();
    EXPECT_EQ (rig.normalised(), before) << "Undo after host automation changes nothing";
}

TEST (Undo, UndoTakesBackExactlyTheEditorsEdit)
{
    struct Edit
    {
        const char* what;
        int index;
        void (*make) (Interface&);
    };
    // clang-format off
    const Edit edits[] = {
        { "knob typed", params::amountA, [] (Interface& ui) { type (ui.knobs[params::amountA], "70"); } },
        { "button clicked", params::clip, [] (Interface& ui) { ui.clipButton.triggerClick(); } },
        { "box chosen", params::modeA, [] (Interface& ui) { ui.modeABox.setSelectedId (5, juce::sendNotificationSync); } },
        { "band dragged", params::lowA, [] (Interface& ui) {
              ui.display.mouseDown (mouseAt (ui, 200, 100));
              ui.display.mouseDrag (mouseAt (ui, 230, 100));
              ui.display.mouseUp (mouseAt (ui, 230, 100));
          } },
    };
    // clang-format on
    for (const auto& edit : edits)
    {
        SCOPED_TRACE (edit.what);
        Rig rig;
        const float editedBefore = rig.param (edit.index).getValue();
        edit.make (*rig.ui);
        pump (5);
        const float editedAfter = rig.param (edit.index).getValue();
        ASSERT_NE (editedAfter, editedBefore);

        // The host moves other parameters afterwards; the undo takes back the edit alone.
        rig.setPlain (params::output, 6.0f);
        rig.setPlain (params::enableB, 1.0f);
        rig.setPlain (params::amountB, 10.0f);
        rig.proc.parameters.copyState();
        rig.ui->timerCallback();
        const auto hostSet = rig.normalised();

        rig.ui->undoButton.onClick();
        auto expected = hostSet;
        expected[(size_t) edit.index] = editedBefore;
        EXPECT_EQ (rig.normalised(), expected);
        EXPECT_FALSE (rig.proc.undoManager.canUndo());

        rig.ui->redoButton.onClick();
        expected[(size_t) edit.index] = editedAfter;
        EXPECT_EQ (rig.normalised(), expected);
    }
}

// An hour of a host automating every parameter every block (48 kHz, 512-sample blocks: 337,500
// blocks of changes, each here with a 16-sample block so that the hour runs in seconds), with
// the parameter tree taking the values over as its timer does, the host saving the state now
// and then, and now and then an edit in the editor. The editor's recorder listens throughout, as
// while the editor is open (its controls are left out). The undo history stays within its
// limits and the process's heap does not grow.
TEST (Undo, AnHourOfHostAutomationLeavesMemoryFlat)
{
    Halvrin proc;
    proc.prepareToPlay (48000.0, 16);
    History history (proc.undoManager, proc.getParameters());
    juce::AudioBuffer<float> buffer (2, 16);
    juce::MidiBuffer midi;

    constexpr int blocks = 337500;
    size_t heapAtStart = 0;
    int mostSteps = 0;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < proc.getParameters().size(); ++i)
        {
            auto* p = proc.getParameters()[i];
            p->setValueNotifyingHost ((float) ((b + 5 * i) % 101) / 100.0f);
        }
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 16; ++k)
                buffer.setSample (c, k, 0.25f * std::sin (0.01f * (float) (b * 16 + k)));
        proc.processBlock (buffer, midi);
        if (b % 4 == 0)
            proc.parameters.copyState(); // the tree's timer: 20 ms
        if (b % 16 == 0)                 // a host saving its session
        {
            juce::MemoryBlock state;
            proc.getStateInformation (state);
        }
        if (b < blocks / 10 && b % 1000 == 0) // edits in the editor early on: a gesture each
        {
            auto* p = proc.getParameters()[(b / 1000) % params::count];
            p->beginChangeGesture();
            p->setValueNotifyingHost (p->getValue() > 0.5f ? 0.1f : 0.9f);
            p->endChangeGesture();
        }
        if (b == blocks / 10)
            heapAtStart = heapInUse();
        mostSteps = std::max (mostSteps, proc.undoManager.getUndoDescriptions().size());
    }
    const size_t heapAtEnd = heapInUse();

    // The editor's edits stay undoable, within the manager's limits (30000 units, at least 30
    // steps kept); the host's changes left no trace.
    EXPECT_TRUE (proc.undoManager.canUndo());
    EXPECT_LE (mostSteps, 30000 / 24 + 30);
    EXPECT_LE (proc.undoManager.getNumActionsInCurrentTransaction(), 1);
    EXPECT_LT (heapAtEnd, heapAtStart + (1u << 20)) << "heap " << heapAtStart << " -> " << heapAtEnd << " bytes";
}
