// The component's setState as a host calls it, with the host's own stream: a stream above the
// state cap is refused by the size it tells, before a byte of it is read; one that tells no size
// is read no further than one byte past the cap; states up to the cap restore however the
// stream tells its size. The framework's hosting code always hands over a memory stream of a
// block it holds, so these tests call the component the hosting code holds directly.

#include "HostFixture.h"
#include "Direct.h"
#include "StateStream.h"

#include "shell/StateLimit.h"

#include <dlfcn.h>

#include <chrono>
#include <iostream>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>

namespace
{
using Steinberg::kResultOk;
using Shape = host::StateStream::Shape;

constexpr long long cap = (long long) maximumStateBytes;
constexpr long long gigabyte = 1LL << 30;

const Shape sizedAndSeekable { true, true, -1 };
const Shape sizedOnly { true, false, -1 };
const Shape seekableOnly { false, true, -1 };
const Shape tellsNothing { false, false, -1 };

std::vector<char> bytesOf (const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const char*> (block.getData());
    return { data, data + block.getSize() };
}

// The plug-in's own block, as its getStateInformation writes it, with the A lane's width moved.
std::vector<char> blockWithWidth (juce::AudioPluginInstance& plugin, double width)
{
    juce::MemoryBlock saved;
    plugin.getStateInformation (saved);
    auto xml = pluginXml (componentState (saved));
    if (xml == nullptr)
        return {};
    xml->getChildByAttribute ("id", "widthA")->setAttribute ("value", width);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    return bytesOf (block);
}

// The A lane's width in the state the component saves now: what the processor holds.
double storedWidth (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock saved;
    plugin.getStateInformation (saved);
    auto xml = pluginXml (componentState (saved));
    return xml != nullptr ? xml->getChildByAttribute ("id", "widthA")->getDoubleAttribute ("value", -1.0) : -1.0;
}

struct Restore
{
    Steinberg::tresult result;
    long long bytesRead;
    int referencesLeft; // the stream's references after the call; 1 is the caller's own
    double milliseconds;
};

Restore setState (Steinberg::Vst::IComponent& component, std::vector<char> head, long long size, Shape shape,
                  char filler = 'x')
{
    auto* stream = host::StateStream::make (std::move (head), size, shape, filler);
    const auto start = std::chrono::steady_clock::now();
    const auto result = component.setState (stream);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    const Restore r { result, stream->bytesRead(), stream->references(), took.count() };
    stream->release();
    return r;
}

struct Hosted
{
    std::unique_ptr<juce::AudioPluginInstance> plugin = loadPlugin();
    Steinberg::Vst::IComponent* component = plugin != nullptr ? host::component (*plugin) : nullptr;
};
} // namespace

TEST (HostVst3State, AStreamAboveTheCapIsRefusedBeforeItIsRead)
{
    Hosted h;
    ASSERT_NE (h.component, nullptr);
    const auto known = blockWithWidth (*h.plugin, 42.0);
    ASSERT_FALSE (known.empty());

    const struct
    {
        const char* name;
        long long size;
        Shape shape;
        long long read; // what the guard reads of it
    } cases[] = {
        { "1 GB telling its size both ways", gigabyte, sizedAndSeekable, 0 },
        { "1 GB telling its size by ISizeableStream only", gigabyte, sizedOnly, 0 },
        { "1 GB telling its size by its end only", gigabyte, seekableOnly, 0 },
        { "one byte above the cap", cap + 1, sizedAndSeekable, 0 },
        // Streams whose size cannot be trusted are read as far as one byte past the cap.
        { "1 GB telling no size", gigabyte, tellsNothing, cap + 1 },
        { "1 GB saying 0 bytes", gigabyte, { true, false, 0 }, cap + 1 },
        { "1 GB saying 2 kB by its size, 1 GB by its end", gigabyte, { true, true, 2048 }, cap + 1 },
        { "one byte above the cap telling no size", cap + 1, tellsNothing, cap + 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_EQ (setState (*h.component, known, (long long) known.size(), sizedAndSeekable).result, kResultOk);
        ASSERT_EQ (storedWidth (*h.plugin), 42.0);

        // A valid state at its head: only its size is wrong.
        const auto r = setState (*h.component, blockWithWidth (*h.plugin, 10.0), c.size, c.shape, '\0');
        std::cout << "[ refused  ] " << c.name << ": " << r.bytesRead << " bytes read, " << r.milliseconds << " ms\n";
        EXPECT_EQ (r.result, Steinberg::kResultFalse);
        EXPECT_EQ (r.bytesRead, c.read);
        EXPECT_EQ (r.referencesLeft, 1);
        EXPECT_EQ (storedWidth (*h.plugin), 42.0) << "the plug-in keeps its settings";
    }
}

// A state up to the cap restores, whichever way its stream tells its size (or does not), the
// state at the cap's very edge included: the guard and the processor agree on where it is.
TEST (HostVst3State, StatesUpToTheCapRestoreHoweverTheStreamTellsItsSize)
{
    Hosted h;
    ASSERT_NE (h.component, nullptr);
    const auto start = blockWithWidth (*h.plugin, 10.0);
    const auto moved = blockWithWidth (*h.plugin, 42.0);
    const auto real = (long long) moved.size();

    const struct
    {
        const char* name;
        long long size; // the block, then zero bytes up to this size (past its stated length)
        Shape shape;
    } cases[] = {
        { "a saved state, as a host's memory stream", real, sizedAndSeekable },
        { "a saved state telling no size", real, tellsNothing },
        { "a saved state telling its size by its end only", real, seekableOnly },
        { "a saved state saying 1 GB by its size, its end right", real, { true, true, gigabyte } },
        { "a saved state saying 0 bytes", real, { true, false, 0 } },
        { "exactly the cap", cap, sizedAndSeekable },
        { "exactly the cap telling no size", cap, tellsNothing },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_EQ (setState (*h.component, start, (long long) start.size(), sizedAndSeekable).result, kResultOk);
        ASSERT_EQ (storedWidth (*h.plugin), 10.0);

        const auto r = setState (*h.component, moved, c.size, c.shape, '\0');
        EXPECT_EQ (r.result, kResultOk);
        EXPECT_EQ (r.bytesRead, c.size) << "read once, whole";
        EXPECT_EQ (r.referencesLeft, 1);
        EXPECT_EQ (storedWidth (*h.plugin), 42.0);
    }

    // Saved and restored through the hosting code: the same bytes lead the state again.
    juce::MemoryBlock saved;
    h.plugin->getStateInformation (saved);
    h.plugin->setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    h.plugin->getStateInformation (again);
    EXPECT_EQ (componentState (again), componentState (saved));
    EXPECT_EQ (storedWidth (*h.plugin), 42.0);
}

// The host hands the same stream to the edit controller; the controller reads none of it.
TEST (HostVst3State, TheControllerReadsNoneOfTheComponentsStream)
{
    Hosted h;
    ASSERT_NE (h.component, nullptr);
    Steinberg::TUID controllerCid;
    ASSERT_EQ (h.component->getControllerClassId (controllerCid), kResultOk);

    // The module is loaded already; this takes another reference to it.
    void* module = dlopen (host::moduleFile (bundlePath()).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr);
    using GetFactory = Steinberg::IPluginFactory* (*) ();
    auto getFactory = reinterpret_cast<GetFactory> (dlsym (module, "GetPluginFactory"));
    ASSERT_NE (getFactory, nullptr);
    auto* factory = getFactory();
    ASSERT_NE (factory, nullptr);
    Steinberg::Vst::IEditController* controller = nullptr;
    factory->createInstance (controllerCid, Steinberg::Vst::IEditController::iid,
                             reinterpret_cast<void**> (&controller));
    factory->release();
    ASSERT_NE (controller, nullptr);
    ASSERT_EQ (controller->initialize (nullptr), kResultOk);

    for (const auto shape : { sizedAndSeekable, tellsNothing })
    {
        auto* stream = host::StateStream::make ({}, gigabyte, shape);
        controller->setComponentState (stream);
        EXPECT_EQ (stream->bytesRead(), 0);
        EXPECT_EQ (stream->references(), 1);
        stream->release();
    }
    controller->terminate();
    controller->release();
    dlclose (module);
}

// Every interface the component answers leads back to the one object the host holds, so no
// route through queryInterface reaches an unguarded setState, and the references balance.
TEST (HostVst3State, EveryInterfaceOfTheComponentIsTheGuardedOne)
{
    Hosted h;
    ASSERT_NE (h.component, nullptr);
    using namespace Steinberg;
    auto identity = [] (FUnknown* object) {
        FUnknown* unknown = nullptr;
        object->queryInterface (FUnknown::iid, reinterpret_cast<void**> (&unknown));
        if (unknown != nullptr)
            unknown->release();
        return unknown;
    };
    FUnknown* const self = identity (h.component);
    ASSERT_NE (self, nullptr);
    const auto referencesBefore = h.component->addRef();
    h.component->release();

    const struct
    {
        const char* name;
        const TUID& iid;
    } interfaces[] = {
        { "FUnknown", FUnknown::iid },
        { "IPluginBase", IPluginBase::iid },
        { "IComponent", Vst::IComponent::iid },
        { "IAudioProcessor", Vst::IAudioProcessor::iid },
        { "IUnitInfo", Vst::IUnitInfo::iid },
        { "IConnectionPoint", Vst::IConnectionPoint::iid },
        { "IProcessContextRequirements", Vst::IProcessContextRequirements::iid },
    };
    for (const auto& i : interfaces)
    {
        SCOPED_TRACE (i.name);
        FUnknown* found = nullptr;
        ASSERT_EQ (h.component->queryInterface (i.iid, reinterpret_cast<void**> (&found)), kResultOk);
        ASSERT_NE (found, nullptr);
        EXPECT_EQ (identity (found), self);
        Vst::IComponent* back = nullptr;
        ASSERT_EQ (found->queryInterface (Vst::IComponent::iid, reinterpret_cast<void**> (&back)), kResultOk);
        EXPECT_EQ (back, h.component);
        back->release();
        found->release();
    }

    // Nothing the framework's component does not answer either.
    void* none = nullptr;
    EXPECT_NE (h.component->queryInterface (Vst::IEditController::iid, &none), kResultOk);
    EXPECT_EQ (none, nullptr);

    // Each query took one reference on this object and its release gave it back.
    EXPECT_EQ (h.component->addRef(), referencesBefore);
    h.component->release();
}
