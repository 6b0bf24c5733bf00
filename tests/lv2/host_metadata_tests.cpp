// What generic LV2 hosts read about the plug-in (its class, maintainer, the parameters' units and
// hints) as lilv reads them, and presets or sessions with a damaged state string applied the way
// jalv applies a preset: none may take the host down or change a setting.

#include "Lv2Fixture.h"

#include "shell/StateLimit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace lv2test;
namespace fs = std::filesystem;

namespace
{
constexpr const char* lv2Core = "http://lv2plug.in/ns/lv2core#";
constexpr const char* units = "http://lv2plug.in/ns/extensions/units#";

// A private LV2 path holding the built bundle and, beside it, the LV2 core vocabulary (which
// defines the plug-in classes lilv files plug-ins under) and any extra bundles a test writes.
struct Folder
{
    Folder()
    {
        char name[] = "/tmp/halvrin-lv2-XXXXXX";
        path = mkdtemp (name);
        fs::create_directory_symlink (fs::absolute (fs::path (folder()) / "Halvrin.lv2"), path / "Halvrin.lv2");
        const fs::path core = "/usr/lib/lv2/core.lv2";
        if (fs::exists (core))
            fs::create_directory_symlink (core, path / "core.lv2");
    }
    ~Folder() { fs::remove_all (path); }

    // A preset bundle whose one preset stores `stateString` as the plug-in's state property.
    std::string addPreset (const std::string& stateString)
    {
        const auto uri = "urn:halvrin:test:preset" + std::to_string (++presets);
        const auto bundle = path / ("Test" + std::to_string (presets) + ".lv2");
        fs::create_directory (bundle);
        std::ofstream (bundle / "manifest.ttl")
            << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
            << "<" << uri << "> a pset:Preset ; lv2:appliesTo <" << pluginUri << "> ; rdfs:seeAlso <preset.ttl> .\n";
        std::ofstream (bundle / "preset.ttl")
            << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
            << "<" << uri << "> a pset:Preset ; lv2:appliesTo <" << pluginUri << "> ; rdfs:label \"Test\" ;\n"
            << "  state:state [ <" << stateKey << "> \"" << stateString << "\" ] .\n";
        return uri;
    }

    fs::path path;
    int presets = 0;
};

// The state string a fresh instance saves, with one parameter moved: a string the wrapper wrote.
std::string savedString (lv2host::World& world)
{
    lv2host::Instance source (world, pluginUri, 48000.0, 512);
    source.set (parameterUri (params::amountA), 77.0f);
    play (source, testSignals::sine (2, 512, 0.1f, 60.0, 48000.0), 512);
    const auto properties = source.save();
    const auto found = properties.find (stateKey);
    if (found == properties.end())
        return {};
    return std::string (found->second.value.c_str()); // without the terminating zero
}

std::string digitsAndText (size_t bytes, char letter = 'A')
{
    return std::to_string (bytes) + "." + std::string ((bytes * 8 + 5) / 6, letter);
}
} // namespace

TEST (Lv2Metadata, FiledAsADistortionUnderItsVendorsNameWithoutFilePaths)
{
    Folder f;
    ASSERT_TRUE (fs::exists (f.path / "core.lv2")) << "the LV2 core vocabulary (lv2-dev) is not installed";
    lv2host::World world (f.path.string());
    const auto* plugin = world.plugin (pluginUri);
    ASSERT_NE (plugin, nullptr);
    const auto about = lv2host::about (world, plugin);

    EXPECT_EQ (
        about.types,
        (std::vector<std::string> { std::string (lv2Core) + "DistortionPlugin", std::string (lv2Core) + "Plugin" }));
    EXPECT_EQ (about.filedUnder, std::string (lv2Core) + "DistortionPlugin");
    EXPECT_EQ (about.authorName, "Ov Audio");
    // The product has no web site or e-mail address of record: neither is given, so no host can
    // show the bundle's own file in their place.
    EXPECT_EQ (about.authorHomepage, "");
    EXPECT_EQ (about.authorEmail, "");
}

TEST (Lv2Metadata, ParametersCarryTheirUnitsAndScales)
{
    lv2host::World world (folder());
    const auto parameters = lv2host::parameters (world, world.plugin (pluginUri));
    ASSERT_EQ (parameters.size(), (size_t) params::count);

    struct Expected
    {
        int index;
        const char* unit; // empty: none
        bool logarithmic;
    };
    using namespace params;
    // clang-format off
    const Expected expected[] = {
        { amountA, "pc", false }, { lowA, "hz", true },  { highA, "hz", true },  { wetA, "db", false },
        { widthA, "pc", false },  { amountB, "pc", false }, { lowB, "hz", true }, { highB, "hz", true },
        { wetB, "db", false },    { widthB, "pc", false }, { input, "db", false }, { dry, "db", false },
        { dip, "db", false },     { output, "db", false }, { ceiling, "db", false }, { modeA, "", false },
        { modeB, "", false },     { enableB, "", false },  { match, "", false },  { clip, "", false },
        { monitor, "", false },   { bypass, "", false },  { quality, "", false },
    };
    // clang-format on
    static_assert (std::size (expected) == (size_t) params::count);

    for (const auto& e : expected)
    {
        SCOPED_TRACE (params::ids[e.index]);
        const auto found = std::find_if (parameters.begin(), parameters.end(),
                                         [&] (const lv2host::Parameter& p) { return p.uri == parameterUri (e.index); });
        ASSERT_NE (found, parameters.end());
        EXPECT_EQ (found->unit, *e.unit != 0 ? std::string (units) + e.unit : std::string());
        EXPECT_EQ (found->logarithmic, e.logarithmic);
        if (e.logarithmic)
        {
            EXPECT_GT (found->minimum, 0.0f);
        }
        // The choices and switches stay enumerations with a labelled point for each state.
        if (*e.unit == 0)
        {
            EXPECT_TRUE (found->enumeration);
            for (const auto& point : found->scalePoints)
                EXPECT_FALSE (point.label.empty());
        }
    }
}

// The damaged forms a shared preset or session file can hold. Each is applied as jalv applies a
// preset, to an instance whose settings are away from the defaults: the host survives and every
// setting stays. Without the guard the first one alone made the framework reserve 842 MB and end
// the host with std::bad_alloc.
TEST (Lv2DamagedState, RefusedWithTheSettingsKept)
{
    Folder f;
    std::string saved;
    {
        lv2host::World plain (f.path.string());
        saved = savedString (plain);
    }
    ASSERT_GT (saved.size(), 100u);
    const auto dot = saved.find ('.');
    ASSERT_NE (dot, std::string::npos);

    const std::pair<const char*, std::string> cases[] = {
        { "a negative count", "-1.AAAA" },
        { "a negative count before a whole block", "-1" + saved.substr (dot) },
        { "a count far beyond the text", "999999." + saved.substr (dot + 1) },
        { "truncated", saved.substr (0, saved.size() - 40) },
        { "a letter outside the alphabet", saved.substr (0, saved.size() - 1) + "/" },
        { "a count with a sign", "+" + saved },
        { "no count", saved.substr (dot) },
        { "a block just above the cap", digitsAndText (maximumStateBytes + 1) },
        { "a huge string", std::string (3 * maximumStateBytes, 'A') },
    };
    std::vector<std::string> uris;
    for (const auto& c : cases)
        uris.push_back (f.addPreset (c.second));
    const auto good = f.addPreset (saved);

    lv2host::World world (f.path.string());
    for (size_t k = 0; k < std::size (cases); ++k)
    {
        SCOPED_TRACE (cases[k].first);
        lv2host::Instance lv2 (world, pluginUri, 48000.0, 512);
        ASSERT_TRUE (lv2.ok()) << lv2.error();
        lv2.set (parameterUri (params::lowB), 333.0f);
        lv2.set (parameterUri (params::clip), 1.0f);
        play (lv2, testSignals::sine (2, 512, 0.1f, 60.0, 48000.0), 512);
        const auto before = valuesOf (lv2);
        ASSERT_TRUE (before.ok);

        ASSERT_TRUE (lv2.applyPreset (uris[k]));
        play (lv2, testSignals::sine (2, 512, 0.1f, 60.0, 48000.0), 512);
        const auto after = valuesOf (lv2);
        ASSERT_TRUE (after.ok);
        EXPECT_EQ (after.parameters, before.parameters);
    }

    // The string as the wrapper wrote it still restores.
    lv2host::Instance lv2 (world, pluginUri, 48000.0, 512);
    ASSERT_TRUE (lv2.applyPreset (good));
    EXPECT_NEAR (valuesOf (lv2).parameters.at ("amountA"), 77.0, 1e-4);
}
