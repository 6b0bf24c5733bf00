// What the built plug-in modules ask of the machine they are loaded on and what they show the
// host's dynamic linker, read from each module's own dynamic section and dynamic symbol table.
// A module that needs a library other distributions name differently (the audio codecs, for
// one) does not load there; a module that exports its internals can clash with another
// plug-in's in the same host process.

#include "HostFixture.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace
{
struct DynamicContent
{
    bool read = false;
    std::set<std::string> needed;   // DT_NEEDED entries
    std::set<std::string> exported; // defined symbols the dynamic linker can bind to
};

DynamicContent dynamicContent (const std::string& path)
{
    DynamicContent content;
    std::ifstream in (path, std::ios::binary);
    const std::vector<char> image { std::istreambuf_iterator<char> (in), {} };
    if (image.size() < sizeof (Elf64_Ehdr) || std::memcmp (image.data(), ELFMAG, SELFMAG) != 0
        || image[EI_CLASS] != ELFCLASS64)
        return content;

    const auto* header = reinterpret_cast<const Elf64_Ehdr*> (image.data());
    if (header->e_shoff + (size_t) header->e_shnum * sizeof (Elf64_Shdr) > image.size())
        return content;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*> (image.data() + header->e_shoff);
    auto inImage = [&] (const Elf64_Shdr& s) { return s.sh_offset + s.sh_size <= image.size(); };

    for (int i = 0; i < header->e_shnum; ++i)
    {
        const auto& section = sections[i];
        if ((section.sh_type != SHT_DYNAMIC && section.sh_type != SHT_DYNSYM) || section.sh_link >= header->e_shnum
            || ! inImage (section) || ! inImage (sections[section.sh_link]))
            continue;
        const char* names = image.data() + sections[section.sh_link].sh_offset;

        if (section.sh_type == SHT_DYNAMIC)
        {
            const auto* entries = reinterpret_cast<const Elf64_Dyn*> (image.data() + section.sh_offset);
            for (size_t k = 0; k < section.sh_size / sizeof (Elf64_Dyn) && entries[k].d_tag != DT_NULL; ++k)
                if (entries[k].d_tag == DT_NEEDED)
                    content.needed.insert (names + entries[k].d_un.d_val);
        }
        else
        {
            const auto* symbols = reinterpret_cast<const Elf64_Sym*> (image.data() + section.sh_offset);
            for (size_t k = 1; k < section.sh_size / sizeof (Elf64_Sym); ++k)
            {
                const auto binding = ELF64_ST_BIND (symbols[k].st_info);
                const auto visibility = ELF64_ST_VISIBILITY (symbols[k].st_other);
                const bool bindable = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
                if (symbols[k].st_shndx != SHN_UNDEF && bindable
                    && (visibility == STV_DEFAULT || visibility == STV_PROTECTED))
                    content.exported.insert (names + symbols[k].st_name);
            }
        }
    }
    content.read = true;
    return content;
}

std::string lv2Module() { return std::string (HALVRIN_LV2_BUNDLE_DIR) + "/libHalvrin.so"; }
std::string vst3Module() { return host::moduleFile (bundlePath()).getFullPathName().toStdString(); }

std::string listed (const std::set<std::string>& names)
{
    std::string text;
    for (const auto& n : names)
        text += "\n  " + n;
    return text;
}

// Libraries with names that have stayed the same for many years on every desktop distribution:
// the C and C++ runtimes, the loader, and what the framework's graphics need. X11 is opened at
// run time, not linked.
const std::set<std::string> portableLibraries {
    "libc.so.6",      "libm.so.6",     "libstdc++.so.6",   "libgcc_s.so.1", "ld-linux-x86-64.so.2",
    "libpng16.so.16", "libjpeg.so.62", "libfreetype.so.6", "libz.so.1"
};

// Only in the sanitizer builds (scripts/sanitize.sh, scripts/tsan.sh), which never ship.
bool sanitizerRuntime ([[maybe_unused]] const std::string& library)
{
#if HALVRIN_SANITIZED_MODULES
    for (const char* prefix : { "libasan.so.", "libubsan.so.", "libtsan.so." })
        if (library.rfind (prefix, 0) == 0)
            return true;
#endif
    return false;
}

struct ModuleCase
{
    const char* format;
    std::string (*path)();
    std::set<std::string> entryPoints;
};

const ModuleCase modules[] = {
    { "VST3", vst3Module, { "GetPluginFactory", "ModuleEntry", "ModuleExit" } },
    { "LV2", lv2Module, { "lv2_descriptor", "lv2ui_descriptor" } },
};
} // namespace

TEST (HostModules, NeedOnlyPortableLibrariesAndExportOnlyTheirEntryPoints)
{
    for (const auto& m : modules)
    {
        SCOPED_TRACE (m.format);
        const auto content = dynamicContent (m.path());
        ASSERT_TRUE (content.read) << m.path();

        std::set<std::string> foreign;
        for (const auto& library : content.needed)
            if (portableLibraries.count (library) == 0 && ! sanitizerRuntime (library))
                foreign.insert (library);
        EXPECT_TRUE (foreign.empty()) << "libraries outside the portable set:" << listed (foreign);
        EXPECT_EQ (content.needed.count ("libc.so.6"), 1u) << "no dynamic section read";

        std::set<std::string> extra, missing;
        for (const auto& name : content.exported)
            if (m.entryPoints.count (name) == 0)
                extra.insert (name);
        for (const auto& name : m.entryPoints)
            if (content.exported.count (name) == 0)
                missing.insert (name);
        EXPECT_TRUE (extra.empty()) << content.exported.size() << " exported names, among them" << listed (extra);
        EXPECT_TRUE (missing.empty()) << "entry points not exported:" << listed (missing);
    }
}

// The reader above sees what it is meant to see: the renderer decodes FLAC and Ogg Vorbis and
// needs their libraries, and the C++ runtime exports thousands of names.
TEST (HostModules, TheReaderSeesCodecsAndExportsWhereThereAreSome)
{
    const auto renderer = dynamicContent (HALVRIN_RENDER_PATH);
    ASSERT_TRUE (renderer.read);
    EXPECT_EQ (renderer.needed.count ("libFLAC.so.12"), 1u) << listed (renderer.needed);
    EXPECT_EQ (renderer.needed.count ("libvorbisfile.so.3"), 1u) << listed (renderer.needed);

    Dl_info info {};
    ASSERT_NE (dladdr (dlsym (RTLD_DEFAULT, "_ZSt9terminatev"), &info), 0);
    const auto runtime = dynamicContent (info.dli_fname);
    ASSERT_TRUE (runtime.read) << info.dli_fname;
    EXPECT_GT (runtime.exported.size(), 1000u);
    EXPECT_EQ (runtime.exported.count ("_ZSt9terminatev"), 1u);

    EXPECT_FALSE (dynamicContent ("/nonexistent/module.so").read);
}

// The LV2 module binds all its references when loaded into a process that already holds the
// VST3 module and the host's own copy of the framework, and its descriptor names the plug-in.
TEST (HostModules, LV2ModuleLoadsBesideTheVst3AndDescribesThePlugin)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    void* handle = dlopen (lv2Module().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << dlerror();
    struct Descriptor
    {
        const char* uri;
    };
    using DescriptorFunction = const Descriptor* (*) (uint32_t);
    auto descriptor = reinterpret_cast<DescriptorFunction> (dlsym (handle, "lv2_descriptor"));
    ASSERT_NE (descriptor, nullptr);
    ASSERT_NE (descriptor (0), nullptr);
    EXPECT_STREQ (descriptor (0)->uri, "https://ovaudio.com/plugins/halvrin");
    EXPECT_EQ (descriptor (1), nullptr);
    EXPECT_EQ (dlsym (handle, "_ZN10LevelMatch7prepareEd"), nullptr) << "internal names stay inside";
    // Left loaded: the framework inside keeps process-lifetime objects.
}
