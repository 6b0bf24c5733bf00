// The VST3 module's entry point: the framework's plug-in factory, with the processor component's
// setState asking the host's stream for its size before anything reads it. Everything else (the
// class infos, the edit controller, processing, buses, units, getState, the connection to the
// controller) is the framework's, unchanged.
//
// Where this departs from the framework: JUCE 7.0.5's VST3 wrapper copies the host's whole stream
// into memory before the processor sees a byte of it (about 0.85 ms and 1 MB of memory per MB of
// stream: a 1 GB session chunk took 0.84 s and 950 MB), and only then does the processor refuse
// a block above its cap (shell/StateLimit.h). Here the component's setState first asks
// the stream's size, in the two ways a VST3 stream can tell it: ISizeableStream::getStreamSize
// where the stream offers it, and its end position (tell, seek to the end, seek back).
//
// - A stream that tells a size above the cap is answered kResultFalse without a byte read; the
//   plug-in keeps its settings.
// - A stream that tells a size from 1 byte to the cap goes to the framework unchanged.
// - A stream that tells no size, tells 0, or whose two answers disagree (some hosts report junk
//   sizes, the framework's own reader says so) is read here from its start, at most one byte
//   past the cap: with more than the cap it is answered kResultFalse, unparsed; otherwise the
//   framework gets those bytes as a memory stream. The most such a stream costs is the cap's
//   4 MiB, a few milliseconds, however much it holds.
//
// The edit controller needs no guard: the framework's setComponentState never reads the stream
// (it takes the values from the processor the component has just restored).
//
// COM identity: the host holds a GuardedComponent, never the framework's component. It answers
// every public interface the framework's component answers (IComponent and its IPluginBase,
// IAudioProcessor, IUnitInfo, IConnectionPoint, IProcessContextRequirements, FUnknown) itself,
// forwarding each call, so any route the host takes through queryInterface leads back to the
// guarded setState, and one reference count (ours) covers all of them. Any other interface ID is
// handed to the framework's component as it stands: in JUCE 7.0.5 that is only the framework's
// two private IDs, the component's own class (JuceVST3Component) and its processor object
// (JuceAudioProcessor, a separate object in the framework too), which only its own edit
// controller asks for, to reach the processor; the framework takes the reference for those.
//
// The framework's code is compiled with its factory function renamed (cmake/Vst3.cmake), so this
// file's GetPluginFactory is the one the host finds.

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <public.sdk/source/common/memorystream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "shell/StateLimit.h"

extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace
{
using namespace Steinberg;

// Queries an interface of an object, or null.
template <typename Interface> Interface* query (FUnknown* object)
{
    void* found = nullptr;
    if (object == nullptr || object->queryInterface (Interface::iid, &found) != kResultOk)
        return nullptr;
    return static_cast<Interface*> (found);
}

bool same (const TUID a, const TUID b) { return std::memcmp (a, b, sizeof (TUID)) == 0; }

// The size of the stream as the framework would read it (it reads from the start), or -1 when the
// stream tells none, or tells two different ones. The stream is left where it was.
int64 toldSize (IBStream& stream)
{
    int64 sized = -1;
    if (auto* sizeable = query<ISizeableStream> (&stream))
    {
        int64 size = 0;
        if (sizeable->getStreamSize (size) == kResultOk && size >= 0)
            sized = size;
        sizeable->release();
    }

    int64 ended = -1, here = 0;
    if (stream.tell (&here) == kResultOk)
    {
        int64 end = -1;
        if (stream.seek (0, IBStream::kIBSeekEnd, nullptr) == kResultOk && stream.tell (&end) == kResultOk && end >= 0)
            ended = end;
        stream.seek (here, IBStream::kIBSeekSet, nullptr);
    }

    if (sized >= 0 && ended >= 0)
        return sized == ended ? sized : -1;
    return std::max (sized, ended);
}

// Reads the stream from its start, at most one byte past the cap, into bytes. False when the
// stream cannot go back to its start (the framework then answers kResultFalse too).
bool readFromStart (IBStream& stream, std::vector<char>& bytes)
{
    if (stream.seek (0, IBStream::kIBSeekSet, nullptr) != kResultOk)
        return false;
    constexpr std::size_t limit = maximumStateBytes + 1, chunk = 64 * 1024;
    // Reserved whole, so that growing never copies; the pages a short state leaves unwritten
    // are never touched.
    bytes.clear();
    bytes.reserve (limit);
    while (bytes.size() < limit)
    {
        const auto at = bytes.size();
        const auto room = std::min (chunk, limit - at);
        bytes.resize (at + room);
        int32 got = 0;
        const auto status = stream.read (bytes.data() + at, (int32) room, &got);
        bytes.resize (at + (got > 0 ? std::min ((std::size_t) got, room) : 0));
        // Bytes a stream delivers with an error status are kept, as the framework keeps them
        // for the one host known to report its reads that way.
        if (status != kResultOk || got <= 0)
            break;
    }
    return true;
}

// One reference count for all the interfaces an object here implements: its creator holds the
// first reference, and the last release deletes it.
template <typename... Interfaces> class Counted : public Interfaces...
{
public:
    uint32 PLUGIN_API addRef() override { return (uint32) ++references; }

    uint32 PLUGIN_API release() override
    {
        const auto left = --references;
        if (left == 0)
            delete this;
        return (uint32) left;
    }

protected:
    virtual ~Counted() = default;

private:
    std::atomic<int32> references { 1 };
};

// The processor component the host holds: the framework's component behind it, every call
// forwarded, setState guarded.
class GuardedComponent final : public Counted<Vst::IComponent, Vst::IAudioProcessor, Vst::IUnitInfo,
                                              Vst::IConnectionPoint, Vst::IProcessContextRequirements>
{
public:
    // Takes the reference the caller holds on the framework's component. Null when that
    // component lacks one of the interfaces this forwards to.
    static GuardedComponent* wrap (Vst::IComponent* theirs)
    {
        auto* ours = new GuardedComponent (theirs);
        if (ours->processor == nullptr || ours->units == nullptr || ours->connection == nullptr
            || ours->contextRequirements == nullptr)
        {
            ours->release();
            return nullptr;
        }
        return ours;
    }

    // ---- FUnknown ----
    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        FUnknown* mine = nullptr;
        if (same (iid, FUnknown::iid) || same (iid, IPluginBase::iid) || same (iid, Vst::IComponent::iid))
            mine = static_cast<Vst::IComponent*> (this);
        else if (same (iid, Vst::IAudioProcessor::iid))
            mine = static_cast<Vst::IAudioProcessor*> (this);
        else if (same (iid, Vst::IUnitInfo::iid))
            mine = static_cast<Vst::IUnitInfo*> (this);
        else if (same (iid, Vst::IConnectionPoint::iid))
            mine = static_cast<Vst::IConnectionPoint*> (this);
        else if (same (iid, Vst::IProcessContextRequirements::iid))
            mine = static_cast<Vst::IProcessContextRequirements*> (this);
        if (mine == nullptr)
            return component->queryInterface (iid, obj); // the framework's private IDs
        addRef();
        *obj = mine;
        return kResultOk;
    }

    // ---- IComponent: the guarded call ----
    tresult PLUGIN_API setState (IBStream* state) override
    {
        if (state == nullptr)
            return component->setState (nullptr);

        const auto size = toldSize (*state);
        if (size > (int64) maximumStateBytes)
            return kResultFalse;
        if (size > 0)
            return component->setState (state);

        std::vector<char> bytes;
        if (! readFromStart (*state, bytes) || stateTooLarge ((long long) bytes.size()))
            return kResultFalse;
        auto* copy = new MemoryStream (bytes.data(), (TSize) bytes.size());
        const auto result = component->setState (copy);
        copy->release();
        return result;
    }

    // ---- IPluginBase, IComponent ----
    tresult PLUGIN_API initialize (FUnknown* context) override { return component->initialize (context); }
    tresult PLUGIN_API terminate() override { return component->terminate(); }
    tresult PLUGIN_API getControllerClassId (TUID classId) override
    {
        return component->getControllerClassId (classId);
    }
    tresult PLUGIN_API setIoMode (Vst::IoMode mode) override { return component->setIoMode (mode); }
    int32 PLUGIN_API getBusCount (Vst::MediaType type, Vst::BusDirection dir) override
    {
        return component->getBusCount (type, dir);
    }
    tresult PLUGIN_API getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
    {
        return component->getBusInfo (type, dir, index, bus);
    }
    tresult PLUGIN_API getRoutingInfo (Vst::RoutingInfo& inInfo, Vst::RoutingInfo& outInfo) override
    {
        return component->getRoutingInfo (inInfo, outInfo);
    }
    tresult PLUGIN_API activateBus (Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state) override
    {
        return component->activateBus (type, dir, index, state);
    }
    tresult PLUGIN_API setActive (TBool state) override { return component->setActive (state); }
    tresult PLUGIN_API getState (IBStream* state) override { return component->getState (state); }

    // ---- IAudioProcessor (process is the audio thread's: one forwarded call, nothing else) ----
    tresult PLUGIN_API setBusArrangements (Vst::SpeakerArrangement* inputs, int32 numIns,
                                           Vst::SpeakerArrangement* outputs, int32 numOuts) override
    {
        return processor->setBusArrangements (inputs, numIns, outputs, numOuts);
    }
    tresult PLUGIN_API getBusArrangement (Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arr) override
    {
        return processor->getBusArrangement (dir, index, arr);
    }
    tresult PLUGIN_API canProcessSampleSize (int32 symbolicSampleSize) override
    {
        return processor->canProcessSampleSize (symbolicSampleSize);
    }
    uint32 PLUGIN_API getLatencySamples() override { return processor->getLatencySamples(); }
    tresult PLUGIN_API setupProcessing (Vst::ProcessSetup& setup) override
    {
        return processor->setupProcessing (setup);
    }
    tresult PLUGIN_API setProcessing (TBool state) override { return processor->setProcessing (state); }
    tresult PLUGIN_API process (Vst::ProcessData& data) override { return processor->process (data); }
    uint32 PLUGIN_API getTailSamples() override { return processor->getTailSamples(); }

    // ---- IUnitInfo ----
    int32 PLUGIN_API getUnitCount() override { return units->getUnitCount(); }
    tresult PLUGIN_API getUnitInfo (int32 unitIndex, Vst::UnitInfo& info) override
    {
        return units->getUnitInfo (unitIndex, info);
    }
    int32 PLUGIN_API getProgramListCount() override { return units->getProgramListCount(); }
    tresult PLUGIN_API getProgramListInfo (int32 listIndex, Vst::ProgramListInfo& info) override
    {
        return units->getProgramListInfo (listIndex, info);
    }
    tresult PLUGIN_API getProgramName (Vst::ProgramListID listId, int32 programIndex, Vst::String128 name) override
    {
        return units->getProgramName (listId, programIndex, name);
    }
    tresult PLUGIN_API getProgramInfo (Vst::ProgramListID listId, int32 programIndex, Vst::CString attributeId,
                                       Vst::String128 attributeValue) override
    {
        return units->getProgramInfo (listId, programIndex, attributeId, attributeValue);
    }
    tresult PLUGIN_API hasProgramPitchNames (Vst::ProgramListID listId, int32 programIndex) override
    {
        return units->hasProgramPitchNames (listId, programIndex);
    }
    tresult PLUGIN_API getProgramPitchName (Vst::ProgramListID listId, int32 programIndex, int16 midiPitch,
                                            Vst::String128 name) override
    {
        return units->getProgramPitchName (listId, programIndex, midiPitch, name);
    }
    Vst::UnitID PLUGIN_API getSelectedUnit() override { return units->getSelectedUnit(); }
    tresult PLUGIN_API selectUnit (Vst::UnitID unitId) override { return units->selectUnit (unitId); }
    tresult PLUGIN_API getUnitByBus (Vst::MediaType type, Vst::BusDirection dir, int32 busIndex, int32 channel,
                                     Vst::UnitID& unitId) override
    {
        return units->getUnitByBus (type, dir, busIndex, channel, unitId);
    }
    // The framework reads nothing here (it answers kNotImplemented).
    tresult PLUGIN_API setUnitProgramData (int32 listOrUnitId, int32 programIndex, IBStream* data) override
    {
        return units->setUnitProgramData (listOrUnitId, programIndex, data);
    }

    // ---- IConnectionPoint ----
    tresult PLUGIN_API connect (Vst::IConnectionPoint* other) override { return connection->connect (other); }
    tresult PLUGIN_API disconnect (Vst::IConnectionPoint* other) override { return connection->disconnect (other); }
    tresult PLUGIN_API notify (Vst::IMessage* message) override { return connection->notify (message); }

    // ---- IProcessContextRequirements ----
    uint32 PLUGIN_API getProcessContextRequirements() override
    {
        return contextRequirements->getProcessContextRequirements();
    }

private:
    explicit GuardedComponent (Vst::IComponent* theirs)
        : component (theirs), processor (query<Vst::IAudioProcessor> (theirs)), units (query<Vst::IUnitInfo> (theirs)),
          connection (query<Vst::IConnectionPoint> (theirs)),
          contextRequirements (query<Vst::IProcessContextRequirements> (theirs))
    {}

    ~GuardedComponent() override
    {
        for (FUnknown* held : { static_cast<FUnknown*> (contextRequirements), static_cast<FUnknown*> (connection),
                                static_cast<FUnknown*> (units), static_cast<FUnknown*> (processor) })
            if (held != nullptr)
                held->release();
        component->release();
    }

    // One reference on the framework's component per interface held.
    Vst::IComponent* const component;
    Vst::IAudioProcessor* const processor;
    Vst::IUnitInfo* const units;
    Vst::IConnectionPoint* const connection;
    Vst::IProcessContextRequirements* const contextRequirements;
};

// The factory the host finds: the framework's, with the processor component wrapped.
class GuardedFactory;
GuardedFactory* factory = nullptr;

// As the framework's own factory, the last release ends it and the next GetPluginFactory makes
// a new one.
class GuardedFactory final : public Counted<IPluginFactory3>
{
public:
    explicit GuardedFactory (IPluginFactory* theirs)
        : one (theirs), two (query<IPluginFactory2> (theirs)), three (query<IPluginFactory3> (theirs))
    {}

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        if (same (iid, FUnknown::iid) || same (iid, IPluginFactory::iid))
            *obj = static_cast<IPluginFactory*> (this);
        else if (same (iid, IPluginFactory2::iid) && two != nullptr)
            *obj = static_cast<IPluginFactory2*> (this);
        else if (same (iid, IPluginFactory3::iid) && three != nullptr)
            *obj = static_cast<IPluginFactory3*> (this);
        if (*obj == nullptr)
            return kNoInterface;
        addRef();
        return kResultOk;
    }

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override { return one->getFactoryInfo (info); }
    int32 PLUGIN_API countClasses() override { return one->countClasses(); }
    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override { return one->getClassInfo (index, info); }
    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        return two != nullptr ? two->getClassInfo2 (index, info) : kNotImplemented;
    }
    tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
    {
        return three != nullptr ? three->getClassInfoUnicode (index, info) : kNotImplemented;
    }
    tresult PLUGIN_API setHostContext (FUnknown* context) override
    {
        return three != nullptr ? three->setHostContext (context) : kNotImplemented;
    }

    tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
    {
        if (cid == nullptr || iid == nullptr || obj == nullptr || ! isProcessorClass (cid))
            return one->createInstance (cid, iid, obj);

        *obj = nullptr;
        void* created = nullptr;
        const auto made = one->createInstance (cid, Vst::IComponent::iid, &created);
        if (made != kResultOk || created == nullptr)
            return made != kResultOk ? made : kNoInterface;
        auto* guarded = GuardedComponent::wrap (static_cast<Vst::IComponent*> (created));
        if (guarded == nullptr)
            return kNoInterface;
        TUID wanted;
        std::memcpy (wanted, iid, sizeof (TUID));
        const auto answer = guarded->queryInterface (wanted, obj);
        guarded->release();
        return answer == kResultOk ? kResultOk : kNoInterface;
    }

private:
    ~GuardedFactory() override
    {
        if (factory == this)
            factory = nullptr;
        if (three != nullptr)
            three->release();
        if (two != nullptr)
            two->release();
        one->release();
    }

    // Whether cid names the framework's processor component (its class category says so).
    bool isProcessorClass (FIDString cid)
    {
        for (int32 i = 0; i < one->countClasses(); ++i)
        {
            PClassInfo info;
            if (one->getClassInfo (i, &info) == kResultOk && same (info.cid, cid)
                && std::strncmp (info.category, kVstAudioEffectClass, sizeof (info.category)) == 0)
                return true;
        }
        return false;
    }

    IPluginFactory* const one; // the framework's factory: the reference GetPluginFactory gave us
    IPluginFactory2* const two;
    IPluginFactory3* const three;
};
} // namespace

// Like the framework's entry: the first call makes the factory, later ones take a reference to it.
extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
{
    if (factory != nullptr)
    {
        factory->addRef();
        return factory;
    }
    auto* theirs = juceGetPluginFactory();
    if (theirs == nullptr)
        return nullptr;
    factory = new GuardedFactory (theirs);
    return factory;
}
