/*
 * Runs a VST3 bundle along two routes: the framework's plug-in format turns a path into a
 * description and then a live instance, while dlopen on the shared library inside the bundle
 * reaches the factory and raw interfaces. A loaded instance has to be prepared before its latency
 * means anything, and preparing pumps the message thread until the host's figure agrees with the
 * component's. Both text reports are built from these steps and return failures as text instead of
 * throwing. The last part holds a second edit controller and its view, acquired step by step and
 * released in a fixed order. Calls that wait for messages do their work only on the message
 * thread.
 */
#include "Host.h"
#include "Direct.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <pluginterfaces/base/ipluginbase.h>

namespace host
{
namespace
{
// Built on first use and then shared by scanning and instantiation, so nothing of the framework is
// constructed before main starts.
juce::VST3PluginFormat& format()
{
    static juce::VST3PluginFormat vst3;
    return vst3;
}

// Reads a fixed-size character field that may be filled to its last byte without a terminator: the
// scan stops at the first zero or at capacity, whichever comes first, so it never runs into the
// next field.
std::string text (const char* s, size_t capacity)
{
    size_t n = 0;
    while (n < capacity && s[n] != 0)
        ++n;
    return std::string (s, n);
}

std::string text16 (const Steinberg::char16* s, size_t capacity)
{
    juce::String out;
    for (size_t n = 0; n < capacity && s[n] != 0; ++n)
        out += juce::juce_wchar (s[n]);
    return out.toStdString();
}
} // namespace

// Valid for i from 0 to 3. The bytes 42 04 3F 99 give 0x42043F99. Each byte is widened to unsigned
// before the shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t ClassInfo::word (int i) const
{
    return (uint32_t) cid[4 * i] << 24 | (uint32_t) cid[4 * i + 1] << 16 | (uint32_t) cid[4 * i + 2] << 8
        | (uint32_t) cid[4 * i + 3];
}

// The library must carry the bundle's own name: /x/Foo.vst3 gives
// /x/Foo.vst3/Contents/x86_64-linux/Foo.so. Only the path is built here; whether the file exists
// shows when it is opened.
juce::File moduleFile (const juce::String& bundlePath)
{
    const juce::File bundle (bundlePath);
    return bundle.getChildFile ("Contents")
        .getChildFile ("x86_64-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

bool describe (const juce::String& bundlePath, juce::PluginDescription& result, juce::String& error)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format().findAllTypesForFile (found, bundlePath);
    if (found.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundlePath;
        return false;
    }
    // Copied by value, since the array owns the descriptions and deletes them on return.
    result = *found[0];
    return true;
}

// Scans the bundle again on each call, so a path without a plug-in fails with the scanner's
// message before any instance is attempted.
std::unique_ptr<juce::AudioPluginInstance> load (const juce::String& bundlePath, double rate, int block,
                                                 juce::String& error)
{
    juce::PluginDescription description;
    if (! describe (bundlePath, description, error))
        return nullptr;
    return format().createInstanceFromDescription (description, rate, block, error);
}

// The classes are appended to those already in result, so pass a fresh FactoryInfo. Only strings
// and plain values are copied out, which is why the result stays usable after the module is closed
// at the end.
bool readFactory (const juce::String& bundlePath, FactoryInfo& result, juce::String& error)
{
    const auto so = moduleFile (bundlePath);
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at some later
    // call; RTLD_LOCAL keeps the module's symbols from resolving those of others.
    void* handle = dlopen (so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        error = "cannot open " + so.getFullPathName() + ": " + juce::String (dlerror());
        return false;
    }

    using Entry = bool (*) (void*);
    using Exit = bool (*)();
    using GetFactory = Steinberg::IPluginFactory* (*) ();
    // dlsym gives null for a missing export. Only the factory function is required; the other two
    // are checked where they are used.
    auto entry = reinterpret_cast<Entry> (dlsym (handle, "ModuleEntry"));
    auto exit = reinterpret_cast<Exit> (dlsym (handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<GetFactory> (dlsym (handle, "GetPluginFactory"));

    // The order of the tests matters: the factory is requested only when its export exists and
    // ModuleEntry, if there is one, has succeeded. Only the branch that read a factory sets ok.
    bool ok = false;
    if (getFactory == nullptr)
        error = "the module exports no GetPluginFactory";
    else if (entry != nullptr && ! entry (handle))
        error = "ModuleEntry failed";
    else if (auto* factory = getFactory())
    {
        Steinberg::PFactoryInfo info;
        factory->getFactoryInfo (&info);
        result.vendor = text (info.vendor, sizeof (info.vendor));
        result.url = text (info.url, sizeof (info.url));
        result.email = text (info.email, sizeof (info.email));
        result.flags = info.flags;

        // IPluginFactory2, for the subcategories and versions of each class.
        static const Steinberg::TUID factory2Iid = INLINE_UID (0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
        // Stays null for a factory with only the basic interface; the classes are then still
        // listed, with just name, category, ID and cardinality.
        Steinberg::IPluginFactory2* factory2 = nullptr;
        factory->queryInterface (factory2Iid, reinterpret_cast<void**> (&factory2));

        for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
        {
            ClassInfo c;
            Steinberg::PClassInfo plain;
            factory->getClassInfo (i, &plain);
            // The ID is 16 raw bytes that may include zeros, so it is copied as memory and not as
            // text.
            std::memcpy (c.cid, plain.cid, 16);
            c.name = text (plain.name, sizeof (plain.name));
            c.category = text (plain.category, sizeof (plain.category));
            c.cardinality = plain.cardinality;
            if (factory2 != nullptr)
            {
                Steinberg::PClassInfo2 two;
                // A class whose extended query fails keeps hasInfo2 false and its version strings
                // empty, and is still added to the list.
                if (factory2->getClassInfo2 (i, &two) == Steinberg::kResultOk)
                {
                    c.hasInfo2 = true;
                    c.vendor = text (two.vendor, sizeof (two.vendor));
                    c.version = text (two.version, sizeof (two.version));
                    c.sdkVersion = text (two.sdkVersion, sizeof (two.sdkVersion));
                    c.subCategories = text (two.subCategories, sizeof (two.subCategories));
                    c.classFlags = two.classFlags;
                }
            }
            result.classes.push_back (c);
        }
        // Both references must go before dlclose, because release runs code inside the module.
        if (factory2 != nullptr)
            factory2->release();
        factory->release();
        ok = true;
    }
    else
        error = "GetPluginFactory returned null";

    if (exit != nullptr && entry != nullptr)
        exit();
    dlclose (handle);
    return ok;
}

bool prepare (juce::AudioPluginInstance& plugin, int channels, double rate, int block)
{
    // Any channel count other than 1 means stereo, so 6 asks for stereo too.
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    // Buses can only change while the plug-in is inactive.
    plugin.releaseResources();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    // A refusal leaves the plug-in released and not prepared; the caller must get a layout
    // accepted before processing.
    if (! plugin.setBusesLayout (layout))
        return false;
    plugin.setRateAndBufferSizeDetails (rate, block);
    plugin.prepareToPlay (rate, block);
    // The wrapper announces the new latency through the message thread, as in a DAW.
    settle();
    // The hosting code reads the latency before it activates the component, where the plug-in
    // works it out; the change then comes back from the module's own message thread (on Linux
    // it services the plug-in's messages until a host run loop is attached) and only after that
    // through ours, so no marker on our queue can tell it has arrived. Wait until the host's
    // figure is the component's (a few seconds at most; a plug-in that never announces it
    // leaves the two apart and the caller sees the stale figure).
    const int reported = latency (plugin);
    const auto giveUp = juce::Time::getMillisecondCounter() + 5000;
    while (plugin.getLatencySamples() != reported && juce::Time::getMillisecondCounter() < giveUp)
        settle (5);
    // True says that the layout was accepted, even if the wait above ran out of time.
    return true;
}

// The hash is reinterpreted as unsigned and its top bit cleared, then written in decimal. The ID
// "ab" hashes to 97 * 31 + 98 = 3105 and gives "3105"; a hash of -1 would give "2147483647".
juce::String vstId (const juce::String& id) { return juce::String ((juce::uint32) id.hashCode() & 0x7fffffffu); }

// Returns at once without a message manager or on another thread, since only the message thread
// may run the dispatch loop.
void settle (int milliseconds)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || ! mm->isThisTheMessageThread())
        return;
    mm->runDispatchLoopUntil (milliseconds);

    // A fixed wait is not enough on a loaded machine: the loop may not get to run at all before
    // the time is up. Messages are delivered in order, so once a marker posted now has arrived,
    // everything posted before it has been handled too. A delivered message can post a follow-up
    // (the plug-in's latency change reaches the host's side in two hops), hence a few rounds.
    for (int round = 0; round < 3; ++round)
    {
        // Shared with the posted lambda, so a marker delivered after the wait has been given up
        // still writes to a living flag.
        auto arrived = std::make_shared<std::atomic<bool>> (false);
        // False means the message could not be queued, so waiting for it would only use up the
        // time limit.
        if (! juce::MessageManager::callAsync ([arrived] { arrived->store (true); }))
            return;
        // Each round has its own limit of 10 seconds, so the three together wait about 30 seconds
        // at worst.
        const auto giveUp = juce::Time::getMillisecondCounter() + 10000;
        while (! arrived->load() && juce::Time::getMillisecondCounter() < giveUp)
            mm->runDispatchLoopUntil (5);
    }
}

// Compares hashed IDs, because the hosted side knows the number and not the original string.
// Parameters without a hosted ID are skipped, and null means no match. The pointer belongs to the
// plug-in and must not outlive it.
juce::AudioProcessorParameter* parameter (juce::AudioPluginInstance& plugin, const juce::String& id)
{
    const auto wanted = vstId (id);
    for (auto* p : plugin.getParameters())
        if (auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            if (withId->getParameterID() == wanted)
                return p;
    return nullptr;
}

// A failed scan ends the report at once, an unreadable factory becomes one line and the report
// goes on, and a failed load returns what has been gathered so far plus the error.
juce::String report (const juce::String& bundlePath)
{
    juce::String out;
    juce::String error;
    juce::PluginDescription d;
    if (! describe (bundlePath, d, error))
        return "error: " + error + "\n";

    out << "Plug-in   " << d.name << "  (" << d.manufacturerName << ", version " << d.version << ")\n";
    out << "Category  " << d.category << "\n";
    out << "Module    " << moduleFile (bundlePath).getFullPathName() << "\n";

    FactoryInfo factory;
    if (readFactory (bundlePath, factory, error))
    {
        out << "Factory   vendor \"" << factory.vendor << "\", flags " << factory.flags << "\n";
        for (auto& c : factory.classes)
        {
            out << "Class     " << juce::String (c.category).paddedRight (' ', 28) << " ";
            // The hex conversion drops leading zeros, so each word is padded back to eight digits:
            // 0x7B650 prints as 0x0007B650.
            for (int w = 0; w < 4; ++w)
                out << "0x" << juce::String::toHexString ((juce::int64) c.word (w)).toUpperCase().paddedLeft ('0', 8)
                    << " ";
            out << " sdk \"" << c.sdkVersion << "\" sub \"" << c.subCategories << "\"\n";
        }
    }
    else
        out << "Factory   error: " << error << "\n";

    auto plugin = load (bundlePath, 48000.0, 512, error);
    if (plugin == nullptr)
        return out + "error: " + error + "\n";

    out << "Buses     ";
    // Preparing is itself the test of a layout, so each pass reconfigures the instance.
    for (int channels : { 1, 2 })
        out << (channels == 1 ? "mono→mono " : "stereo→stereo ")
            << (prepare (*plugin, channels, 48000.0, 512) ? "accepted  " : "refused  ");
    out << "\n";

    out << "Latency   ";
    for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        // Latency may depend on the sample rate, so the plug-in is prepared anew before each
        // reading.
        prepare (*plugin, 2, rate, 512);
        out << juce::String (rate / 1000.0, 1) << " kHz: " << plugin->getLatencySamples() << "  ";
    }
    // Read while the plug-in is still prepared at 192 kHz, the last rate of the loop.
    out << "\nTail      " << plugin->getTailLengthSeconds() << " s\n";

    const auto& params = plugin->getParameters();
    out << "Parameters (" << params.size() << ")\n";
    for (auto* p : params)
    {
        // Stays empty for a parameter that exposes no hosted ID, which is then still listed.
        juce::String id;
        if (auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            id = withId->getParameterID();
        out << "  " << juce::String (p->getParameterIndex()).paddedLeft (' ', 2) << "  id " << id.paddedRight (' ', 11)
            << p->getName (64).paddedRight (' ', 14) << " default " << p->getText (p->getDefaultValue(), 32) << "\n";
    }
    plugin->releaseResources();
    return out;
}

// The instance is loaded but never prepared and no parameter is set, so the values and the saved
// state are those of a fresh instance. Floats are printed with fixed decimals to keep two sheets
// comparable.
juce::String parameterSheet (const juce::String& bundlePath)
{
    juce::String error;
    auto plugin = load (bundlePath, 48000.0, 512, error);
    if (plugin == nullptr)
        return "error: " + error + "\n";
    juce::String out;
    for (auto* p : plugin->getParameters())
    {
        juce::String id;
        if (auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            id = withId->getParameterID();
        out << p->getParameterIndex() << " id " << id << " name \"" << p->getName (128) << "\" label \""
            << p->getLabel() << "\" steps " << p->getNumSteps() << (p->isDiscrete() ? " discrete" : "")
            << (p->isBoolean() ? " boolean" : "") << (p->isAutomatable() ? " automatable" : "")
            << (p->isMetaParameter() ? " meta" : "") << " category " << (int) p->getCategory() << " default "
            << juce::String (p->getDefaultValue(), 9) << " \"" << p->getText (p->getDefaultValue(), 64)
            << "\"\n   texts";
        for (float v : { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
            out << " " << juce::String (v, 2) << "=\"" << p->getText (v, 64) << "\"";
        out << "\n   values of texts";
        // Sends each text back through the parser. A text that rounds its value gives back a
        // neighbouring one, so the result need not equal the position it came from.
        for (float v : { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
        {
            const auto text = p->getText (v, 64);
            out << " \"" << text << "\"=" << juce::String (p->getValueForText (text), 9);
        }
        out << "\n";
    }
    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    // Null when the block does not have the framework's binary XML wrapping; the sheet then says
    // so and still gives the size.
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    out << "default state (" << (int) state.getSize() << " bytes):\n"
        << (xml != nullptr ? xml->toString() : juce::String ("(not the framework's binary XML)\n"));
    return out;
}
} // namespace host

// ---- Direct access to the module's interfaces (Direct.h) ----

namespace host
{
namespace
{
// Interface IDs spelled out, so nothing depends on which SDK sources the framework compiled.
const Steinberg::TUID audioProcessorIid = INLINE_UID (0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
const Steinberg::TUID editControllerIid = INLINE_UID (0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
const Steinberg::TUID connectionPointIid = INLINE_UID (0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
const Steinberg::TUID contentScaleIid = INLINE_UID (0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
} // namespace

// The visitor callback runs inside getExtensions, so the result is ready when that returns. It
// stays null for an instance that is not VST3. No reference is added, so callers must not release
// the pointer.
Steinberg::Vst::IComponent* component (juce::AudioPluginInstance& plugin)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        Steinberg::Vst::IComponent* found = nullptr;
        void visitVST3Client (const VST3Client& client) override { found = client.getIComponentPtr(); }
    } visitor;
    plugin.getExtensions (visitor);
    return visitor.found;
}

Steinberg::Vst::IAudioProcessor* audioProcessor (juce::AudioPluginInstance& plugin)
{
    Steinberg::Vst::IAudioProcessor* result = nullptr;
    // A successful queryInterface adds a reference, which passes to the caller; on failure the
    // result stays null.
    if (auto* c = component (plugin))
        c->queryInterface (audioProcessorIid, reinterpret_cast<void**> (&result));
    return result;
}

int latency (juce::AudioPluginInstance& plugin)
{
    auto* processor = audioProcessor (plugin);
    if (processor == nullptr)
        return plugin.getLatencySamples();
    const int samples = (int) processor->getLatencySamples();
    processor->release();
    return samples;
}

// Stops at the first failing step with error set, leaving later members null. The destructor still
// runs for such an object and cleans up what was acquired, so check isOpen before using the view.
DirectView::DirectView (juce::AudioPluginInstance& plugin, const juce::String& bundlePath)
{
    auto* comp = component (plugin);
    if (comp == nullptr)
    {
        error = "not a VST3 instance";
        return;
    }
    Steinberg::TUID controllerCid;
    if (comp->getControllerClassId (controllerCid) != Steinberg::kResultOk)
    {
        error = "the component names no controller class";
        return;
    }
    // The module is loaded already; this only takes another reference to it.
    module = dlopen (moduleFile (bundlePath).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    using GetFactory = Steinberg::IPluginFactory* (*) ();
    auto getFactory = module != nullptr ? reinterpret_cast<GetFactory> (dlsym (module, "GetPluginFactory")) : nullptr;
    auto* factory = getFactory != nullptr ? getFactory() : nullptr;
    if (factory == nullptr)
    {
        error = "no factory";
        return;
    }
    factory->createInstance (controllerCid, editControllerIid, reinterpret_cast<void**> (&controller));
    // The controller holds its own reference, so the factory is no longer needed, even if creation
    // failed.
    factory->release();
    if (controller == nullptr || controller->initialize (nullptr) != Steinberg::kResultOk)
    {
        error = "the controller cannot be created";
        return;
    }
    controller->queryInterface (connectionPointIid, reinterpret_cast<void**> (&controllerPoint));
    comp->queryInterface (connectionPointIid, reinterpret_cast<void**> (&componentPoint));
    // The link is made from the controller's side, and the destructor undoes it from the same
    // side.
    if (controllerPoint == nullptr || componentPoint == nullptr
        || controllerPoint->connect (componentPoint) != Steinberg::kResultOk)
    {
        error = "controller and component do not connect";
        return;
    }
    // The new view comes with one reference, which this object owns. It is not attached to a
    // window here.
    view = controller->createView (Steinberg::Vst::ViewType::kEditor);
    if (view == nullptr)
    {
        error = "the controller creates no editor view";
        return;
    }
    view->queryInterface (contentScaleIid, reinterpret_cast<void**> (&scale));
}

// The null checks cover a constructor that stopped halfway. The view goes before its controller,
// and the two connection points are parted while both are still held.
DirectView::~DirectView()
{
    if (scale != nullptr)
        scale->release();
    if (view != nullptr)
        view->release();
    if (controllerPoint != nullptr && componentPoint != nullptr)
        controllerPoint->disconnect (componentPoint);
    if (componentPoint != nullptr)
        componentPoint->release();
    if (controllerPoint != nullptr)
        controllerPoint->release();
    if (controller != nullptr)
    {
        controller->terminate();
        controller->release();
    }
    // Must come last: the release calls above run code from this module. It gives back only the
    // reference taken in the constructor, so the hosted instance keeps the library loaded.
    if (module != nullptr)
        dlclose (module);
}

// Without a view the rectangle keeps its default zeros, so width and height are 0.
Steinberg::ViewRect DirectView::size() const
{
    Steinberg::ViewRect r;
    if (view != nullptr)
        view->getSize (&r);
    return r;
}
} // namespace host
