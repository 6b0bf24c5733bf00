#include "HostFixture.h"

#include <dlfcn.h>
#include <elf.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "AllocationHook.h"

namespace
{
// Names the function of the plug-in's module that contains an address, from the module's own
// symbol table (its functions are hidden from the dynamic linker, so dladdr cannot).
class ModuleSymbols
{
public:
    explicit ModuleSymbols (const juce::File& so)
    {
        std::ifstream in (so.getFullPathName().toStdString(), std::ios::binary);
        image.assign (std::istreambuf_iterator<char> (in), {});
        if (image.size() < sizeof (Elf64_Ehdr))
            return;
        const auto* header = reinterpret_cast<const Elf64_Ehdr*> (image.data());
        const auto* sections = reinterpret_cast<const Elf64_Shdr*> (image.data() + header->e_shoff);
        for (int i = 0; i < header->e_shnum; ++i)
        {
            if (sections[i].sh_type != SHT_SYMTAB)
                continue;
            const auto* symbols = reinterpret_cast<const Elf64_Sym*> (image.data() + sections[i].sh_offset);
            const char* names = image.data() + sections[sections[i].sh_link].sh_offset;
            for (size_t k = 0; k < sections[i].sh_size / sizeof (Elf64_Sym); ++k)
                if (ELF64_ST_TYPE (symbols[k].st_info) == STT_FUNC && symbols[k].st_size > 0)
                    functions[symbols[k].st_value] = { symbols[k].st_size, names + symbols[k].st_name };
        }
    }

    bool loaded() const { return ! functions.empty(); }

    // The mangled name of the function at this offset into the module, or empty.
    std::string at (size_t offset) const
    {
        auto it = functions.upper_bound (offset);
        if (it == functions.begin())
            return {};
        --it;
        return offset < it->first + it->second.first ? it->second.second : std::string();
    }

private:
    std::vector<char> image;
    std::map<size_t, std::pair<size_t, std::string>> functions;
};

const ModuleSymbols& moduleSymbols()
{
    static const ModuleSymbols symbols (host::moduleFile (bundlePath()));
    return symbols;
}

// The framework's own work inside the module's process call: the VST3 wrapper maps the host's
// buffers (allocating a little on each call in this framework version) and holds the
// processor's callback lock around processBlock, and it delivers the host's parameter changes
// to the parameter tree's listeners before processBlock runs. None of it is processBlock.
bool frameworkWrapper (const std::string& name)
{
    return name.find ("JuceVST3Component12processAudio") != std::string::npos
        || name.find ("sendValueChangedMessageToListeners") != std::string::npos
        || name.find ("ParameterAdapter21parameterValueChanged") != std::string::npos;
}

// What one call through the VST3 boundary did inside the plug-in's module apart from the
// framework's wrapper: heap calls and lock acquisitions. The hosting side's own work in this
// executable is not the plug-in's and is not counted.
struct ModuleCounts
{
    int heap = 0, locks = 0;
    bool complete = true; // false when more calls happened than the hook keeps addresses of
    std::string offenders;
};

ModuleCounts processCounted (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& buffer, bool bypassed)
{
    juce::MidiBuffer midi;
    allocationHook::arm();
    if (bypassed)
        plugin.processBlockBypassed (buffer, midi);
    else
        plugin.processBlock (buffer, midi);
    const auto counts = allocationHook::disarm();
    ModuleCounts m;
    m.complete = counts.total() <= allocationHook::Counts::kept;
    for (int i = 0; i < counts.whereCount; ++i)
    {
        Dl_info info {};
        if (dladdr (counts.where[i], &info) == 0 || info.dli_fname == nullptr
            || ! juce::String (info.dli_fname).endsWith ("/Halvrin.so"))
            continue;
        const auto name = moduleSymbols().at ((size_t) ((const char*) counts.where[i] - (const char*) info.dli_fbase));
        if (frameworkWrapper (name))
            continue;
        (counts.kind[i] == 'l' ? m.locks : m.heap)++;
        m.offenders += " " + (name.empty() ? std::string ("?") : name);
    }
    return m;
}

void fill (juce::AudioBuffer<float>& buffer, int64_t& t)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++t)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample (c, i,
                              0.6f * std::sin (0.013f * (float) t) + 0.3f * std::sin (0.21f * (float) t + (float) c));
}
} // namespace

// The engine's own guarantee is proven in-process around render; here the same hook watches the
// whole VST3 call, and everything the module does on the heap or with locks must come from the
// framework's wrapper around processBlock, never from processBlock itself.
TEST (HostRealtime, ProcessBlockNeitherAllocatesNorLocksAcrossRatesSizesAndStorms)
{
    if (! allocationHook::available())
        GTEST_SKIP() << "the allocator cannot be replaced in this build";
    ASSERT_TRUE (moduleSymbols().loaded());
    std::mt19937 random (5);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    for (double rate : { 22050.0, 48000.0, 96000.0, 192000.0 })
        for (int block : { 1, 7, 64, 512, 4096 })
            for (int channels : { 1, 2 })
            {
                SCOPED_TRACE (juce::String (rate) + " Hz, block " + juce::String (block) + ", channels "
                              + juce::String (channels));
                auto plugin = loadPlugin (rate, block);
                ASSERT_NE (plugin, nullptr);
                ASSERT_TRUE (host::prepare (*plugin, channels, rate, block));
                juce::AudioBuffer<float> buffer (channels, block);
                int64_t t = 0;
                for (int b = 0; b < 24; ++b)
                {
                    // Every few blocks the host automates everything, lane B and clip included.
                    if (b % 3 == 1)
                        for (auto* id : params::ids)
                            setNormalised (*plugin, id, unit (random));
                    fill (buffer, t);
                    const auto m = processCounted (*plugin, buffer, b % 8 == 7);
                    ASSERT_TRUE (m.complete) << "more calls than the hook keeps";
                    EXPECT_EQ (m.heap, 0) << "block " << b << m.offenders;
                    EXPECT_EQ (m.locks, 0) << "block " << b << m.offenders;
                }
                plugin->releaseResources();
            }
}

// The attribution itself: the framework's wrapper is recognised, and a function of the plug-in
// would not be.
TEST (HostRealtime, AttributesCallersByTheModulesSymbols)
{
    if (! allocationHook::available())
        GTEST_SKIP() << "attribution serves the counting hook, which this build cannot have";
    ASSERT_TRUE (moduleSymbols().loaded());
    EXPECT_TRUE (frameworkWrapper ("_ZN4juce17JuceVST3Component12processAudioIfEEvRN9Steinberg3Vst11ProcessDataE"));
    EXPECT_FALSE (frameworkWrapper ("_ZN7Halvrin6renderERN4juce11AudioBufferIfEEb"));
    // The engine's entry point is in the table, so a call from it would be named and counted.
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    void* handle = dlopen (host::moduleFile (bundlePath()).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE (handle, nullptr);
    void* factory = dlsym (handle, "GetPluginFactory");
    Dl_info info {};
    ASSERT_NE (dladdr (factory, &info), 0);
    EXPECT_EQ (moduleSymbols().at ((size_t) ((const char*) factory - (const char*) info.dli_fbase)),
               "GetPluginFactory");
    // The handle stays open: the module remains loaded for the rest of the run, as in a host.
}
