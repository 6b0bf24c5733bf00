// The LV2 module's entry point: the framework's plug-in descriptor, with the state interface's
// restore checking the saved text before the framework decodes it. Everything else (instances,
// ports, run, save, the UI and the TTL generator's hook) is the framework's, unchanged.
//
// Where this departs from the framework: JUCE 7.0.5's LV2 wrapper keeps the processor's state
// block as one string property, "<byte count>.<base-64 text>", and on restore sizes a memory
// block by whatever count the string states before reading a character of the rest. A damaged
// preset or session saying "-1.AAAA" (66 bytes) had it reserve 842 MB and end the host with
// std::bad_alloc. Here the string must have exactly the form the wrapper writes when it saves,
// for a block no larger than the processor's state cap, before the framework sees it (the
// form: shell/lv2/StateString.h).
//
// A string without that form, or longer than the longest such string (told by its size, unread),
// is answered as a missing property: the framework then reports "no property" to the host and
// the plug-in keeps its settings. The framework's own code is compiled with its descriptor
// function renamed (cmake/Lv2.cmake), so this file's lv2_descriptor is the one the host finds.

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstring>
#include <map>
#include <mutex>

#include "shell/lv2/StateString.h"

extern "C" const LV2_Descriptor* juceLv2Descriptor (uint32_t index);

namespace
{
// The URIDs the guard compares against, per instance (from the host's map at instantiation).
struct Keys
{
    LV2_URID state = 0, string = 0;
};

// Instantiation, restore and clean-up are never the audio thread's calls.
std::mutex keysLock;
std::map<LV2_Handle, Keys> keysByInstance;

const LV2_Descriptor& framework() { return *juceLv2Descriptor (0); }

const LV2_State_Interface* frameworkState()
{
    return static_cast<const LV2_State_Interface*> (framework().extension_data (LV2_STATE__interface));
}

LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features)
{
    auto* handle = framework().instantiate (&framework(), rate, bundle, features);
    if (handle == nullptr)
        return nullptr;

    // The framework refuses to instantiate without a URID map, so there is one here.
    const LV2_URID_Map* map = nullptr;
    for (auto* const* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp ((*f)->URI, LV2_URID__map) == 0)
            map = static_cast<const LV2_URID_Map*> ((*f)->data);
    if (map == nullptr)
    {
        framework().cleanup (handle);
        return nullptr;
    }
    const Keys keys { map->map (map->handle, JucePlugin_LV2URI ":StateString"),
                      map->map (map->handle, LV2_ATOM__String) };
    const std::lock_guard<std::mutex> lock (keysLock);
    keysByInstance[handle] = keys;
    return handle;
}

void cleanup (LV2_Handle handle)
{
    {
        const std::lock_guard<std::mutex> lock (keysLock);
        keysByInstance.erase (handle);
    }
    framework().cleanup (handle);
}

// The host's retrieve function, with the state string checked on its way to the framework.
struct Guard
{
    LV2_State_Retrieve_Function retrieve;
    LV2_State_Handle handle;
    Keys keys;
};

const void* guardedRetrieve (LV2_State_Handle handle, uint32_t key, std::size_t* size, uint32_t* type, uint32_t* flags)
{
    auto& guard = *static_cast<Guard*> (handle);
    const void* value = guard.retrieve (guard.handle, key, size, type, flags);
    // Other keys and other types go through: the framework reads only its program number (an
    // integer of four bytes) besides the string, and refuses a string key of any other type.
    if (value == nullptr || key != guard.keys.state || *type != guard.keys.string)
        return value;
    return lv2state::decodable (static_cast<const char*> (value), *size) ? value : nullptr;
}

LV2_State_Status restore (LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                          uint32_t flags, const LV2_Feature* const* features)
{
    Guard guard { retrieve, handle, {} };
    {
        const std::lock_guard<std::mutex> lock (keysLock);
        const auto found = keysByInstance.find (instance);
        if (found == keysByInstance.end() || retrieve == nullptr)
            return LV2_STATE_ERR_UNKNOWN;
        guard.keys = found->second;
    }
    return frameworkState()->restore (instance, guardedRetrieve, &guard, flags, features);
}

const void* extensionData (const char* uri)
{
    const void* theirs = framework().extension_data (uri);
    if (theirs == nullptr || std::strcmp (uri, LV2_STATE__interface) != 0)
        return theirs;
    static const LV2_State_Interface state { static_cast<const LV2_State_Interface*> (theirs)->save, restore };
    return &state;
}
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    const auto* theirs = juceLv2Descriptor (index);
    if (theirs == nullptr)
        return nullptr;
    static const LV2_Descriptor ours { theirs->URI,      instantiate,  theirs->connect_port,
                                       theirs->activate, theirs->run,  theirs->deactivate,
                                       cleanup,          extensionData };
    return &ours;
}
