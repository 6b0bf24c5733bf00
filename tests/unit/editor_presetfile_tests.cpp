/*
 * Checks saving and loading presets as XML files, from the dialogs down to the parameter values.
 * Most tests skip the dialog and call chosen directly, with true to save and false to load, then
 * look at the parameters, the failure count, the preset box and the undo history. A refused file
 * must raise one warning and leave all of these as they were, while an accepted one may change
 * parameters but has to leave them finite and in range. The fixture gives each test a fresh folder
 * and rig; tests that run several files through one rig reset its failure count before each file.
 */
#include "editor_Support.h"

#include <cmath>
#include <random>

using namespace editortest;

namespace
{
// A folder of its own for each test, removed afterwards.
class PresetFile : public ::testing::Test
{
protected:
    juce::File dir;
    Rig rig;

    void SetUp() override
    {
        // The random part of the name keeps test runs that overlap from sharing or deleting each
        // other's folder.
        dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("halvrin-presets-" + juce::Uuid().toString());
        ASSERT_TRUE (dir.createDirectory());
    }
    void TearDown() override { dir.deleteRecursively(); }

    juce::File write (const juce::String& name, const void* data, size_t size)
    {
        auto f = dir.getChildFile (name);
        f.replaceWithData (data, size);
        return f;
    }
    // Passes the size explicitly, so text with zero bytes in it, such as the UTF-16 rows, is
    // written in full.
    juce::File write (const juce::String& name, const std::string& text)
    {
        return write (name, text.data(), text.size());
    }

    // An edit that can be undone, and a preset name in the box, so that refusals can show they
    // left both alone.
    void prepareWitnesses()
    {
        // The timer callback has to follow the typed edit before canUndo is checked, since the
        // witness is a finished undo step.
        type (rig.ui->knobs[params::amountA], "61");
        rig.ui->timerCallback();
        ASSERT_TRUE (rig.proc.undoManager.canUndo());
        // Without a notification the box shows "Bass edge" but the preset itself is not applied.
        rig.ui->presetBox.setSelectedId (5, juce::dontSendNotification);
    }

    // Needs prepareWitnesses to have run and the failure count to be zero before the load. The
    // values are compared exactly, and the undo step must survive, because a successful load
    // empties the history.
    void expectUntouched (const std::vector<float>& before)
    {
        EXPECT_EQ (rig.failures, 1);
        EXPECT_EQ (rig.normalised(), before);
        EXPECT_EQ (shown (rig.ui->presetBox), "Bass edge");
        // The callback runs first so that the button is judged after the editor has had its chance
        // to refresh.
        rig.ui->timerCallback();
        EXPECT_TRUE (rig.proc.undoManager.canUndo());
        EXPECT_TRUE (rig.ui->undoButton.isEnabled());
    }
};

// Every parameter somewhere it does not start, the four a preset never touches included.
void moveEverything (Rig& rig)
{
    for (int i = 0; i < params::count; ++i)
    {
        const float d = rig.param (i).getDefaultValue();
        // Goes to the end of the range that lies further from the default: 0.3 goes to 1, 0.8 goes
        // to 0.
        rig.param (i).setValueNotifyingHost (d > 0.5f ? 0.0f : 1.0f);
    }
    // Values with a fraction, away from the ends, so that a file has to carry more than the limits
    // of a range.
    rig.setPlain (params::input, 7.5f);
    rig.setPlain (params::output, -4.2f);
    rig.setPlain (params::lowA, 123.4f);
}

// Gives depth + 1 levels counting the root: nested (2) is Halvrin with two a elements inside each
// other. Each level costs 7 bytes.
std::string nested (int depth)
{
    std::string s = "<Halvrin>";
    for (int i = 0; i < depth; ++i)
        s += "<a>";
    for (int i = 0; i < depth; ++i)
        s += "</a>";
    return s + "</Halvrin>";
}

void expectSane (Rig& rig)
{
    for (int i = 0; i < params::count; ++i)
    {
        // A NaN would fail the range comparisons as well; the raw value is tested separately
        // because it is stored apart from the normalised one.
        const float v = rig.param (i).getValue();
        EXPECT_TRUE (std::isfinite (v) && v >= 0.0f && v <= 1.0f) << params::ids[i] << " " << v;
        EXPECT_TRUE (std::isfinite (rig.proc.raw[(size_t) i]->load())) << params::ids[i];
    }
    // Whatever was loaded, the tree is canonical: one entry per parameter and nothing else.
    const auto tree = rig.proc.parameters.copyState();
    EXPECT_EQ (tree.getNumChildren(), params::count);
    EXPECT_EQ (tree.getNumProperties(), 0);
}
} // namespace

TEST_F (PresetFile, SavedFileHoldsTheTreeAsDefaultFormattedXml)
{
    moveEverything (rig);
    // A host save and restore first: the loudness figures it carries must not reach the file.
    juce::MemoryBlock state;
    rig.proc.getStateInformation (state);
    rig.proc.setStateInformation (state.getData(), (int) state.getSize());
    // Nor attributes that an earlier preset file brought along.
    rig.ui->chosen (false,
                    write ("attributes.hvrn",
                           "<Halvrin matchInput=\"5\" colour=\"red\"><PARAM id=\"dip\" value=\"-2\"/></Halvrin>"));
    ASSERT_EQ (rig.failures, 0);

    rig.ui->chosen (true, dir.getChildFile ("mine.hvrn"));
    EXPECT_EQ (rig.failures, 0);
    const auto f = dir.getChildFile ("mine.hvrn");
    ASSERT_TRUE (f.existsAsFile());

    const auto text = f.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    EXPECT_TRUE (text.contains ("\r\n"));
    // Once the CR LF pairs are taken out, a line feed still there would be one without its
    // carriage return.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    auto tree = rig.proc.parameters.copyState().createXml();
    EXPECT_EQ (tree->getNumAttributes(), 0) << "a restore installs parameters only";
    // Compares the whole text, so a change to the XML format options on the saving side shows up
    // here.
    EXPECT_EQ (text, tree->toString());

    auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Halvrin"));
    EXPECT_EQ (xml->getNumAttributes(), 0);
    ASSERT_EQ (xml->getNumChildElements(), params::count);
    // The number of children equals the number of parameters, so finding each ID in this list also
    // rules out duplicates and strangers.
    juce::StringArray named;
    for (auto* child : xml->getChildIterator())
    {
        EXPECT_TRUE (child->hasTagName ("PARAM"));
        EXPECT_EQ (child->getNumAttributes(), 2);
        const auto id = child->getStringAttribute ("id");
        named.add (id);
        for (int i = 0; i < params::count; ++i)
            if (id == params::ids[i])
            {
                EXPECT_NEAR (child->getDoubleAttribute ("value"), rig.plain (i), 1e-4) << params::ids[i];
            }
    }
    for (int i = 0; i < params::count; ++i)
        EXPECT_TRUE (named.contains (params::ids[i])) << params::ids[i];
}

TEST_F (PresetFile, SaveForcesTheExtension)
{
    struct Row
    {
        const char* chosen;
        const char* written;
    };
    // Only the last extension is replaced, so "a.b.xml" keeps its "a.b", and an upper-case
    // extension is rewritten in lower case.
    const Row rows[] = { { "plain", "plain.hvrn" },
                         { "kick.txt", "kick.hvrn" },
                         { "bass.hvrn", "bass.hvrn" },
                         { "a.b.xml", "a.b.hvrn" },
                         { "LOUD.HVRN", "LOUD.hvrn" } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.chosen);
        rig.ui->chosen (true, dir.getChildFile (row.chosen));
        EXPECT_TRUE (dir.getChildFile (row.written).existsAsFile());
        // Skipped for "bass.hvrn", where both names are the same file. The "LOUD.HVRN" row needs a
        // file system that tells upper from lower case.
        if (juce::String (row.chosen) != row.written)
        {
            EXPECT_FALSE (dir.getChildFile (row.chosen).existsAsFile());
        }
    }
    EXPECT_EQ (rig.failures, 0);
}

TEST_F (PresetFile, RoundTripOnAFreshInstanceRestoresAllParametersAndNothingElse)
{
    moveEverything (rig);
    const auto saved = rig.normalised();
    rig.ui->chosen (true, dir.getChildFile ("trip"));
    ASSERT_EQ (rig.failures, 0);

    Rig fresh;
    // Powers of two are exact in binary, so the figures can be compared without a tolerance
    // afterwards.
    const double figures[3] = { 0.125, 0.25, 0.5 };
    fresh.proc.engine.levelMatch.restore (figures);
    // Puts the fresh instance into a state the load has to replace: other parameter values, a
    // preset chosen and something to undo.
    fresh.ui->preset (4);
    fresh.ui->chosen (false, dir.getChildFile ("trip.hvrn"));
    EXPECT_EQ (fresh.failures, 0);
    expectSame (fresh.normalised(), saved);

    // The level matcher's figures belong to the running instance; loading a preset must neither
    // overwrite nor clear them.
    double after[3];
    fresh.proc.engine.levelMatch.read (after);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (after[i], figures[i]);
    EXPECT_EQ (shown (fresh.ui->presetBox), "Custom");
    // Loading is not an undoable edit: it leaves the history empty, and the button has to follow
    // after the callback.
    fresh.ui->timerCallback();
    EXPECT_FALSE (fresh.proc.undoManager.canUndo());
    EXPECT_FALSE (fresh.ui->undoButton.isEnabled());
}

TEST_F (PresetFile, FileNamingSomeParametersChangesOnlyThose)
{
    // A value unlikely to be the default: if the loader reset the parameters a file leaves out,
    // widthB would not still be 33.
    rig.setPlain (params::widthB, 33.0f);
    const auto before = rig.normalised();
    // The extension is not checked on load; unknown IDs are ignored.
    const auto f = write ("partial.xml",
                          "<Halvrin><PARAM id=\"amountA\" value=\"12.5\"/><PARAM id=\"input\" value=\"-6\"/>"
                          "<PARAM id=\"nonsense\" value=\"3\"/></Halvrin>");
    rig.ui->chosen (false, f);
    EXPECT_EQ (rig.failures, 0);
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 12.5f);
    EXPECT_FLOAT_EQ (rig.plain (params::input), -6.0f);
    for (int i = 0; i < params::count; ++i)
        if (i != params::amountA && i != params::input)
        {
            EXPECT_EQ (rig.param (i).getValue(), before[(size_t) i]) << params::ids[i];
        }
}

TEST_F (PresetFile, RefusedFilesWarnAndChangeNothing)
{
    prepareWitnesses();
    std::string binary (4096, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random (7);
    for (auto& c : binary)
        c = (char) (random() & 0xff);
    std::string utf16;
    // Each character is followed by a zero byte, which is little-endian UTF-16. With no byte order
    // mark it must be refused; the same encoding with a mark is accepted in a later test.
    for (char c : std::string ("<Halvrin><PARAM id=\"amountA\" value=\"1\"/></Halvrin>"))
        utf16 += std::string { c, '\0' };
    // Well-formed XML with a valid root, so its size of just over 1048576 bytes is the reason for
    // refusal.
    std::string padded = "<Halvrin><PARAM id=\"amountA\" value=\"1\"/>" + std::string (1 << 20, ' ') + "</Halvrin>";

    // Each row is wrong in its own way. The 100000 levels of "deep.hvrn" take 700019 bytes, so the
    // depth has to be what stops it, while "just-too-deep.hvrn" is one level over the limit. In
    // "entities.hvrn" the entity refers to itself, so expanding it would have no end, and
    // "external.hvrn" names a device that never runs out of data.
    struct Row
    {
        const char* name;
        std::string content;
    };
    // clang-format off
    const Row rows[] = {
        { "foreign.hvrn", "<?xml version=\"1.0\"?><Other><PARAM id=\"amountA\" value=\"1\"/></Other>" },
        { "lowercase.hvrn", "<halvrin><PARAM id=\"amountA\" value=\"1\"/></halvrin>" },
        { "text.hvrn", "not a preset at all" },
        { "empty.hvrn", "" },
        { "truncated.hvrn", "<Halvrin><PARAM id=\"amountA\" value=\"1\"/>" },
        { "binary.hvrn", binary },
        { "utf16-without-mark.hvrn", utf16 },
        { "oversized.hvrn", padded },
        { "deep.hvrn", nested (100000) }, // under the size limit
        { "just-too-deep.hvrn", nested (Interface::maxPresetDepth) },
        { "entities.hvrn", "<!DOCTYPE Halvrin [<!ENTITY a \"&a;&a;\">]><Halvrin><PARAM id=\"amountA\" value=\"&a;\"/></Halvrin>" },
        { "external.hvrn", "<!DOCTYPE Halvrin SYSTEM \"/dev/zero\"><Halvrin><PARAM id=\"amountA\" value=\"&x;\"/></Halvrin>" },
        // The parser would never return from this one.
        { "instruction-then-text.hvrn", "<Halvrin><PARAM id=\"amountA\" value=\"1\"/><?x?>v</Halvrin>" },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Taken afresh for each row, so that a file which did change something is reported once
        // and does not fail the rows after it.
        const auto before = rig.normalised();
        rig.failures = 0;
        rig.ui->chosen (false, write (row.name, row.content));
        expectUntouched (before);
    }

    // A path with nothing behind it and a folder: both have to count as failed reads, not as empty
    // presets.
    for (const auto& missing : { dir.getChildFile ("missing.hvrn"), dir })
    {
        SCOPED_TRACE (missing.getFullPathName());
        const auto before = rig.normalised();
        rig.failures = 0;
        rig.ui->chosen (false, missing);
        expectUntouched (before);
    }
}

TEST_F (PresetFile, NestingUpToTheLimitStillLoads)
{
    // Depth counts the root: the root plus limit - 1 levels inside it is the deepest accepted.
    rig.ui->chosen (false, write ("deep-enough.hvrn", nested (Interface::maxPresetDepth - 1)));
    EXPECT_EQ (rig.failures, 0);
    // Self-closing tags, comments and quoted brackets do not count as nesting.
    std::string flat = "<?xml version=\"1.0\"?><?before the root?><Halvrin><!-- <a><a><a> <?x?>v -->";
    // If brackets in quotes or CDATA counted as nesting, the 100 rounds would add 100 and 200
    // levels that are never closed.
    for (int i = 0; i < 100; ++i)
        flat += "<PARAM id=\"amountA\" value=\"7\" note=\"<x>\"/><![CDATA[<b><b>]]>";
    flat += "</Halvrin>";
    rig.ui->chosen (false, write ("flat.hvrn", flat));
    EXPECT_EQ (rig.failures, 0);
    // Shows that the values were read and the file was not merely accepted.
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 7.0f);
}

TEST_F (PresetFile, OddButWellFormedFilesLoadSafely)
{
    const char* minimal = "<Halvrin><PARAM id=\"amountA\" value=\"42\"/></Halvrin>";
    std::string bom = "\xEF\xBB\xBF" + std::string (minimal);
    // FF FE is the byte order mark for little-endian UTF-16; the loop below adds the text in the
    // same byte order.
    std::string utf16 = "\xFF\xFE";
    for (const char* c = minimal; *c != 0; ++c)
        utf16 += std::string { *c, '\0' };

    struct Row
    {
        const char* name;
        std::string content;
        // A negative figure means that amountA is not checked. For "duplicates.hvrn" this leaves
        // open which of the two entries wins.
        float amountA;
    };
    // clang-format off
    const Row rows[] = {
        { "bom.hvrn", bom, 42.0f },
        { "utf16.hvrn", utf16, 42.0f },
        { "values.hvrn", "<Halvrin matchInput=\"9\"><PARAM id=\"amountA\" value=\"nan\"/><PARAM id=\"lowA\" value=\"inf\"/>"
                         "<PARAM id=\"highA\" value=\"-inf\"/><PARAM id=\"wetA\" value=\"1e30\"/><PARAM id=\"dry\" value=\"abc\"/>"
                         "<PARAM id=\"input\"/><PARAM id=\"modeA\" value=\"99\"/><PARAM id=\"monitor\" value=\"-5\"/>"
                         "<PARAM id=\"clip\" value=\"0.7\"/><PARAM><PARAM id=\"widthA\" value=\"3\"/></PARAM></Halvrin>", -1.0f },
        { "duplicates.hvrn", "<Halvrin><PARAM id=\"amountA\" value=\"10\"/><PARAM id=\"amountA\" value=\"20\"/></Halvrin>", -1.0f },
        { "empty-root.hvrn", "<Halvrin/>", -1.0f },
    };
    // clang-format on
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        rig.failures = 0;
        rig.ui->chosen (false, write (row.name, row.content));
        EXPECT_EQ (rig.failures, 0);
        // The rows share one rig, so each file is loaded on top of what the one before it left.
        expectSane (rig);
        if (row.amountA >= 0.0f)
        {
            EXPECT_FLOAT_EQ (rig.plain (params::amountA), row.amountA);
        }
        // The editor keeps drawing whatever came in.
        snapshot (*rig.ui);
    }
    // The "values.hvrn" row carried matchInput="9", so a figure other than zero here would mean
    // that the attribute got through.
    double figures[3];
    rig.proc.engine.levelMatch.read (figures);
    EXPECT_EQ (figures[0], 0.0) << "a root attribute never reaches the level matcher";
}

TEST_F (PresetFile, UnusableValuesLeaveTheirParametersAloneAndTheRestIsClamped)
{
    // The three parameters whose entries are unusable (NaN, no value, minus infinity) get known
    // values first, so that being left alone can be told from being reset.
    rig.setPlain (params::amountA, 77.0f);
    rig.setPlain (params::input, 5.0f);
    rig.setPlain (params::highB, 3000.0f);
    rig.ui->chosen (
        false,
        write ("values.hvrn",
               "<Halvrin><PARAM id=\"amountA\" value=\"nan\"/><PARAM id=\"input\"/><PARAM id=\"highB\" value=\"-inf\"/>"
               "<PARAM id=\"wetA\" value=\"1e30\"/><PARAM id=\"dry\" value=\"abc\"/><PARAM id=\"modeA\" value=\"99\"/>"
               "<PARAM id=\"monitor\" value=\"-5\"/><PARAM id=\"clip\" value=\"0.7\"/></Halvrin>"));
    EXPECT_EQ (rig.failures, 0);
    expectSane (rig);
    EXPECT_FLOAT_EQ (rig.plain (params::amountA), 77.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::input), 5.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::highB), 3000.0f);
    // Out-of-range figures stop at the nearest limit: 1e30 becomes 6, mode 99 becomes 4 and
    // monitor -5 becomes 0. The 0.7 for clip snaps up to 1.
    EXPECT_FLOAT_EQ (rig.plain (params::wetA), 6.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::dry), 0.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::modeA), 4.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::monitor), 0.0f);
    EXPECT_FLOAT_EQ (rig.plain (params::clip), 1.0f);
}

TEST_F (PresetFile, UnwritableTargetsWarnAndLeaveNoFile)
{
    const auto before = rig.normalised();
    // A folder in the way (one with something in it: an empty one the file system lets go).
    dir.getChildFile ("taken.hvrn").getChildFile ("inside").create();
    // The first target lacks its parent folder, which saving must not create. The second becomes
    // "taken.hvrn" once the extension is added, and so runs into the folder.
    for (const auto& target :
         { dir.getChildFile ("no-such-folder").getChildFile ("p.hvrn"), dir.getChildFile ("taken") })
    {
        SCOPED_TRACE (target.getFullPathName());
        rig.failures = 0;
        rig.ui->chosen (true, target);
        EXPECT_EQ (rig.failures, 1);
    }
    EXPECT_FALSE (dir.getChildFile ("no-such-folder").exists());
    EXPECT_TRUE (dir.getChildFile ("taken.hvrn").isDirectory());
    EXPECT_EQ (rig.normalised(), before);
}

TEST_F (PresetFile, CancelledDialogsDoNothing)
{
    prepareWitnesses();
    const auto before = rig.normalised();
    // An empty File is what a cancelled chooser hands back; it must be told apart from a path that
    // fails, so no warning is expected.
    rig.ui->chosen (true, juce::File());
    rig.ui->chosen (false, juce::File());
    EXPECT_EQ (rig.failures, 0);
    EXPECT_EQ (rig.normalised(), before);
    EXPECT_EQ (shown (rig.ui->presetBox), "Bass edge");
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_TRUE (rig.proc.undoManager.canUndo());
}

TEST_F (PresetFile, FailureShowsTheWarningBoxByDefault)
{
    // On systems without this variable the test is skipped, since a modal window could not be
    // opened.
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "the message box needs a display";
    // Built without a Rig, because the rig counts failures and this test needs the action the
    // editor has by default.
    Halvrin proc;
    Interface ui (proc); // with its own failure action
    ui.chosen (false, write ("bad.hvrn", "nope"));

    auto* box = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getName(), "Halvrin");
    EXPECT_EQ (box->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (box->getNumButtons(), 1);
    juce::String shownText;
    // The recorder returns the drawn text in pieces without the spaces, which is why the expected
    // sentence below has none.
    for (const auto& t : Recorder::of (*box).texts())
        shownText += t.text;
    EXPECT_TRUE (shownText.contains ("Couldnotreadorwritepreset.")) << shownText;

    // Closing takes effect through the message loop, so pump has to run before the modal component
    // is checked. The box may be gone after that and must not be used again.
    box->exitModalState (0);
    pump (50);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

TEST_F (PresetFile, DialogsStartAtTheDocumentsFolderAndHandTheChoiceBack)
{
    if (std::getenv ("DISPLAY") == nullptr || juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "needs a display and the framework's own dialog to look into";
    const auto before = rig.normalised();
    // Looks the window up on each call, since dialogs open and close during the test and a stored
    // pointer would go stale.
    auto dialog = [] {
        return dynamic_cast<juce::FileChooserDialogBox*> (juce::Component::getCurrentlyModalComponent());
    };
    auto browserIn = [] (juce::Component& c) {
        // A depth-first search through the child components. The std::function lets the lambda
        // call itself, and it returns null when no browser is found.
        std::function<juce::FileBrowserComponent*(juce::Component&)> find = [&find] (juce::Component& parent) {
            if (auto* b = dynamic_cast<juce::FileBrowserComponent*> (&parent))
                return b;
            for (auto* child : parent.getChildren())
                if (auto* b = find (*child))
                    return b;
            return (juce::FileBrowserComponent*) nullptr;
        };
        return find (c);
    };

    rig.ui->file (false);
    ASSERT_NE (rig.ui->chooser, nullptr);
    ASSERT_NE (dialog(), nullptr);
    EXPECT_EQ (dialog()->getName(), "Load preset");
    auto* browser = browserIn (*dialog());
    ASSERT_NE (browser, nullptr);
    EXPECT_FALSE (browser->isSaveMode());

    rig.ui->file (true); // the load dialog goes with its chooser
    pump (50);
    ASSERT_NE (dialog(), nullptr);
    EXPECT_EQ (dialog()->getName(), "Save preset");
    browser = browserIn (*dialog());
    ASSERT_NE (browser, nullptr);
    EXPECT_TRUE (browser->isSaveMode());
    EXPECT_EQ (browser->getSelectedFile (0).getFileName(), "Halvrin.hvrn");
    EXPECT_EQ (browser->getSelectedFile (0),
               juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Halvrin.hvrn"));

    // Nothing happens until the user chooses.
    EXPECT_EQ (rig.normalised(), before);
    EXPECT_EQ (rig.failures, 0);

    // Choosing a name saves under it, with the extension added.
    rig.setPlain (params::amountB, 12.3f);
    // Moves the browser to the test's own folder, so that nothing is written to the user's
    // documents.
    browser->setRoot (dir);
    browser->setFileName ("picked");
    // A result of 1 confirms the dialog and 0 cancels it; the saving or loading happens while pump
    // runs the message loop.
    dialog()->exitModalState (1);
    pump (50);
    EXPECT_EQ (dialog(), nullptr);
    EXPECT_TRUE (dir.getChildFile ("picked.hvrn").existsAsFile());

    // Choosing that file in the load dialog brings it back.
    rig.setPlain (params::amountB, 80.0f);
    rig.ui->file (false);
    ASSERT_NE (dialog(), nullptr);
    browser = browserIn (*dialog());
    browser->setRoot (dir);
    browser->setFileName ("picked.hvrn");
    dialog()->exitModalState (1);
    pump (50);
    EXPECT_FLOAT_EQ (rig.plain (params::amountB), 12.3f);

    // A cancelled dialog changes nothing; closing the editor closes an open one.
    rig.ui->file (false);
    ASSERT_NE (dialog(), nullptr);
    dialog()->exitModalState (0);
    pump (50);
    EXPECT_FLOAT_EQ (rig.plain (params::amountB), 12.3f);
    rig.ui->file (true);
    ASSERT_NE (dialog(), nullptr);
    // Destroys the editor while its save dialog is open; the processor and the failure count stay
    // alive in the rig.
    rig.ui.reset();
    pump (50);
    EXPECT_EQ (dialog(), nullptr);
    EXPECT_EQ (rig.failures, 0);
}

// Every file of the preset corpus goes through the dialog's load path: files named ok-* must load,
// bad-* must be refused with the warning; none may leave a parameter out of range.
TEST_F (PresetFile, ReplayPresetCorpus)
{
    // The path is built from this source file's location and leads to tests/fuzz/corpus/preset, so
    // the source tree has to be in place when the test runs.
    const auto corpus =
        juce::File (__FILE__).getParentDirectory().getSiblingFile ("fuzz").getChildFile ("corpus").getChildFile (
            "preset");
    ASSERT_TRUE (corpus.isDirectory()) << corpus.getFullPathName();
    const auto files = corpus.findChildFiles (juce::File::findFiles, false);
    // Keeps the test from passing on an empty or nearly empty folder.
    ASSERT_GE (files.size(), 8);
    for (const auto& f : files)
    {
        SCOPED_TRACE (f.getFileName());
        const bool good = f.getFileName().startsWith ("ok-");
        // A name with neither prefix stops the test, as there would be no expected result for it.
        ASSERT_TRUE (good || f.getFileName().startsWith ("bad-"));
        rig.failures = 0;
        rig.ui->chosen (false, f);
        EXPECT_EQ (rig.failures, good ? 0 : 1);
        expectSane (rig);
        snapshot (*rig.ui);
    }
}
