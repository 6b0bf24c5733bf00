// The editor's view as a host sizes it, called directly on the module's IPlugView: the editor
// is a fixed 960 × 564 and keeps that size whatever a host asks for.

#include "HostFixture.h"

#include "Direct.h"

#include <limits>

namespace
{
::testing::AssertionResult fixedSize (const Steinberg::ViewRect& r, int width = 960, int height = 564)
{
    // Only the extent is compared, so a view whose origin has moved still passes.
    if (r.getWidth() == width && r.getHeight() == height)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the view is " << r.getWidth() << " x " << r.getHeight();
}
} // namespace

TEST (HostEditorView, RefusesEverySizeButItsOwn)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (host::prepare (*plugin, 2, 48000.0, 512));
    host::DirectView direct (*plugin, bundlePath());
    ASSERT_TRUE (direct.isOpen()) << direct.error;
    EXPECT_TRUE (fixedSize (direct.size()));
    // Any result other than kResultTrue passes, so the test does not insist on one particular
    // refusal code.
    EXPECT_NE (direct.view->canResize(), Steinberg::kResultTrue);

    struct Row
    {
        int width, height;
    };
    // 961 x 564 and 960 x 565 each miss by one pixel in one dimension; 1920 x 1128 is exactly
    // double, a size that is right only once the scale factor is 2.
    const Row rows[] = { { 100000, 100000 }, { 961, 564 }, { 960, 565 },   { 480, 282 },
                         { 1, 1 },           { 0, 0 },     { -500, -500 }, { 1920, 1128 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.width) + " x " + juce::String (row.height));
        Steinberg::ViewRect wanted (0, 0, row.width, row.height);
        // The constraint call corrects the rectangle in place, so the rectangle is what gets
        // checked; the returned result is ignored.
        direct.view->checkSizeConstraint (&wanted);
        EXPECT_TRUE (fixedSize (wanted)) << "as the constraint";
        Steinberg::ViewRect forced (0, 0, row.width, row.height);
        // This skips the answer the constraint gave and forces the raw size, as a host that
        // ignores constraints would.
        direct.view->onSize (&forced);
        host::settle (5);
        EXPECT_TRUE (fixedSize (direct.size())) << "after onSize";
    }

    ASSERT_NE (direct.scale, nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // NaN fails every ordered comparison, so a test such as factor <= 0 would not catch it.
    for (float factor : { nan, inf, -inf, 0.0f, -1.0f, -2.0f })
    {
        SCOPED_TRACE (factor);
        direct.scale->setContentScaleFactor (factor);
        host::settle (5);
        EXPECT_TRUE (fixedSize (direct.size())) << "after a scale factor that is no scale";
        Steinberg::ViewRect forced (0, 0, 2000, 2000);
        direct.view->onSize (&forced);
        EXPECT_TRUE (fixedSize (direct.size()));
    }

    // A real scale factor is taken: the same editor, drawn twice as large.
    direct.scale->setContentScaleFactor (2.0f);
    host::settle (5);
    // 960 x 2 = 1920 and 564 x 2 = 1128.
    EXPECT_TRUE (fixedSize (direct.size(), 1920, 1128));
    Steinberg::ViewRect forced (0, 0, 100000, 100000);
    direct.view->onSize (&forced);
    EXPECT_TRUE (fixedSize (direct.size(), 1920, 1128));
    direct.scale->setContentScaleFactor (1.0f);
    EXPECT_TRUE (fixedSize (direct.size()));
}
