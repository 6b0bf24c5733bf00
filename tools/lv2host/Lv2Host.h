#pragma once

// A small LV2 host on lilv, the library the Linux hosts' LV2 support is built on. It discovers
// bundles from a private search path only, instantiates a plug-in with the features a real host
// offers (URID map and unmap, options with the sample rate and block lengths, bounded block
// length), connects every port, sends parameter changes as patch:Set messages on the control
// port, runs it, saves and restores its state through the plug-in's state interface and applies
// presets the way jalv does (lilv_state_new_from_world, then lilv_state_restore).

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lv2host
{
// URIs to integers and back, as the urid:map and urid:unmap features hand them out.
class Urids
{
public:
    Urids();
    LV2_URID map (const std::string& uri);
    const char* unmap (LV2_URID urid) const;

    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};

private:
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
};

// A lilv world that sees exactly the bundles under one folder (a private LV2_PATH).
class World
{
public:
    explicit World (const std::string& lv2Path);
    ~World();
    World (const World&) = delete;
    World& operator= (const World&) = delete;

    // Every plug-in URI found, and one plug-in by URI (null when absent).
    std::vector<std::string> pluginUris() const;
    const LilvPlugin* plugin (const std::string& uri) const;

    LilvNode* uri (const char* text) const { return lilv_new_uri (world, text); }

    LilvWorld* world = nullptr;
};

struct Port
{
    uint32_t index = 0;
    std::string symbol, name, designation;
    bool input = false, audio = false, control = false, atom = false;
    bool reportsLatency = false;
};

struct ScalePoint
{
    std::string label;
    float value = 0;
};

// A parameter the plug-in declares as lv2:Parameter and lists as patch:writable.
struct Parameter
{
    std::string uri, label;
    float minimum = 0, maximum = 0, defaultValue = 0;
    bool enumeration = false, toggled = false, logarithmic = false;
    std::string unit; // the units:unit URI, empty when none
    std::vector<ScalePoint> scalePoints;
};

// What a host shows about the plug-in itself: its classes (every rdf:type, as URIs), the class
// lilv files it under (the most specific class the world knows), and the maintainer's fields as
// lilv reads them (empty when absent).
struct About
{
    std::vector<std::string> types;
    std::string filedUnder;
    std::string authorName, authorHomepage, authorEmail;
};

struct Preset
{
    std::string uri, label;
};

// One property of a saved state, as the plug-in stored it.
struct StateProperty
{
    std::string type;
    std::string value;
    uint32_t flags = 0;
};
using StateProperties = std::map<std::string, StateProperty>;

// Name, ports, parameters and presets of a plug-in as a host reads them from its bundle.
std::string name (const LilvPlugin* plugin);
std::vector<Port> ports (World& world, const LilvPlugin* plugin);
std::vector<Parameter> parameters (World& world, const LilvPlugin* plugin);
std::vector<Preset> presets (World& world, const LilvPlugin* plugin);
About about (World& world, const LilvPlugin* plugin);

// A running instance with stereo or mono audio buffers connected to its audio ports.
class Instance
{
public:
    // Instantiates and activates; on failure `ok()` is false and `error()` says why.
    Instance (World& world, const std::string& pluginUri, double rate, uint32_t maxBlock);
    ~Instance();
    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    bool ok() const { return instance != nullptr; }
    const std::string& error() const { return failure; }
    int inputs() const { return (int) audioIn.size(); }
    int outputs() const { return (int) audioOut.size(); }

    // Queues a patch:Set of a parameter (its URI) to a value in the parameter's own units; the
    // queue goes to the plug-in at the start of the next run.
    void set (const std::string& parameterUri, float value);
    // The host's bypass switch: the value of the port designated lv2:enabled (1 = processing).
    void enable (bool on) { enabledValue = on ? 1.0f : 0.0f; }

    // Runs one block of at most maxBlock frames: in[channel][frame] → out[channel][frame].
    void run (const float* const* in, float* const* out, uint32_t frames);

    // What the latency port says after the last run.
    float latency() const { return latencyValue; }

    // The plug-in's state through its state interface: save calls its save with our store
    // function; restore hands the properties back through retrieve.
    StateProperties save();
    bool restore (const StateProperties& properties);

    // The host's side of sessions and presets: the state as lilv serialises it (Turtle) and
    // back, and a preset from the world's data applied as jalv applies one.
    std::string saveText();
    bool restoreText (const std::string& text);
    bool applyPreset (const std::string& presetUri);

    Urids urids;

private:
    void sendQueued();
    bool restore (LilvState* state);

    World& world;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::string failure;
    uint32_t maxBlock = 0;
    double rate = 0;

    std::vector<uint32_t> audioIn, audioOut;
    std::vector<std::vector<float>> inBuffers, outBuffers;
    uint32_t controlIn = UINT32_MAX, controlOut = UINT32_MAX;
    std::vector<uint64_t> atomIn, atomOut; // 8-byte aligned atom buffers
    float latencyValue = 0, freeWheelingValue = 0, enabledValue = 1;
    std::vector<float> otherControls;

    std::vector<std::pair<LV2_URID, float>> queued;

    struct Features;
    std::unique_ptr<Features> features;
};
}
