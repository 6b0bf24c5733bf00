/*
 * Discovers LV2 bundles through lilv, copies what their data says into plain structs, and drives
 * one plug-in instance the way a host would. World owns the lilv data that the query functions and
 * Instance read, so it has to outlive both the plug-in pointers it returns and the instances built
 * on it. Instance connects the plug-in's ports to memory it owns; each run turns the queued
 * changes into an event sequence, copies audio in, runs the plug-in and copies audio out. Urids
 * supplies the integer ids used by the features, the events and the state callbacks alike. State
 * travels either as a property map through the store and retrieve callbacks, or as a LilvState
 * that lilv writes and reads as Turtle.
 */
#include "Lv2Host.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace lv2host
{
namespace
{
constexpr const char* rdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* rdfValue = "http://www.w3.org/1999/02/22-rdf-syntax-ns#value";

// Takes ownership of a node lilv hands over, and frees it.
struct Node
{
    // A null node is accepted, since lilv_node_free ignores null; a lookup that found nothing can
    // therefore be wrapped directly and tested through `node`.
    explicit Node (LilvNode* n) : node (n) {}
    ~Node() { lilv_node_free (node); }
    // A copy would free the same node a second time, so copying is ruled out.
    Node (const Node&) = delete;
    Node& operator= (const Node&) = delete;
    // Lets a Node stand wherever lilv expects a const LilvNode*. The pointer is borrowed and lasts
    // only as long as this Node.
    operator const LilvNode*() const { return node; }
    LilvNode* node;
};

// The same ownership for a whole collection. The nodes that `each` passes on belong to the
// collection, so a callback copies what it wants to keep and frees nothing.
struct Nodes
{
    explicit Nodes (LilvNodes* n) : nodes (n) {}
    ~Nodes() { lilv_nodes_free (nodes); }
    Nodes (const Nodes&) = delete;
    Nodes& operator= (const Nodes&) = delete;
    LilvNodes* nodes;

    template <typename F> void each (F&& f) const
    {
        // The first argument is pasted into lilv's function names (lilv_nodes_begin and so on) and
        // the third is the member. The macro expands to a bare for header, so the next statement
        // is the loop body in spite of its indentation.
        LILV_FOREACH (nodes, i, nodes)
        f (lilv_nodes_get (nodes, i));
    }
};

// Returns a copy, so the result stays valid after the node is freed; null becomes an empty string.
std::string text (const LilvNode* n) { return n != nullptr ? lilv_node_as_string (n) : std::string(); }

// Takes the first value lilv finds for the predicate. Turtle types 1 as an integer and 1.0 as a
// decimal, so both kinds are tested; a missing value or one of another kind, such as a string,
// gives the fallback.
float number (World& w, const LilvNode* subject, const char* predicate, float fallback)
{
    Node p (w.uri (predicate));
    Node v (lilv_world_get (w.world, subject, p, nullptr));
    return v.node != nullptr && lilv_node_is_float (v) ? lilv_node_as_float (v)
        : v.node != nullptr && lilv_node_is_int (v)    ? (float) lilv_node_as_int (v)
                                                       : fallback;
}

// Gives the first match as text, or an empty string when the subject has no such property.
std::string literal (World& w, const LilvNode* subject, const char* predicate)
{
    Node p (w.uri (predicate));
    Node v (lilv_world_get (w.world, subject, p, nullptr));
    return text (v);
}
} // namespace

//----------------------------------------------------------------------------------------------
Urids::Urids()
{
    // An id is an index into `uris`, so this placeholder makes the first mapped URI number 1.
    uris.emplace_back(); // URID 0 means "none"
    // The features carry this object's address, so an Urids has to stay where it was built for as
    // long as a plug-in may call them.
    mapFeature.handle = this;
    // LV2 wants plain C function pointers. A lambda without captures converts to one, and the
    // handle brings the object back.
    mapFeature.map = [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<Urids*> (h)->map (uri); };
    unmapFeature.handle = this;
    unmapFeature.unmap = [] (LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<Urids*> (h)->unmap (id); };
}

// A URI seen before gets its earlier id; a new one is appended and numbered by its position, so
// the first three get 1, 2 and 3. Entries are not removed, which keeps ids already handed out
// meaningful.
LV2_URID Urids::map (const std::string& uri)
{
    const auto found = ids.find (uri);
    if (found != ids.end())
        return found->second;
    uris.push_back (uri);
    const auto id = (LV2_URID) (uris.size() - 1);
    ids.emplace (uri, id);
    return id;
}

// Null for 0 and for numbers not yet handed out; the state callbacks below rely on this to turn
// unknown ids away.
const char* Urids::unmap (LV2_URID urid) const { return urid > 0 && urid < uris.size() ? uris[urid].c_str() : nullptr; }

//----------------------------------------------------------------------------------------------
World::World (const std::string& lv2Path) : world (lilv_world_new())
{
    // lilv turns each folder into a file: URI, which must be absolute.
    std::string absolute;
    // Splits the path at colons and skips empty pieces. For "a::b" the pieces are [0,1), [2,2) and
    // [3,4); the middle one is empty, so the absolute forms of a and b are joined with one colon.
    for (size_t at = 0; at <= lv2Path.size();)
    {
        // find gives npos for the last folder, and min turns that into the end of the string.
        const auto end = std::min (lv2Path.find (':', at), lv2Path.size());
        if (end > at)
            absolute +=
                (absolute.empty() ? "" : ":") + std::filesystem::absolute (lv2Path.substr (at, end - at)).string();
        at = end + 1;
    }
    Node path (lilv_new_string (world, absolute.c_str()));
    // The option has to be set before the load below, which is when lilv reads the search path.
    lilv_world_set_option (world, LILV_OPTION_LV2_PATH, path);
    lilv_world_load_all (world);
}

// Plug-in pointers obtained from plugin() belong to this world and end with it.
World::~World() { lilv_world_free (world); }

std::vector<std::string> World::pluginUris() const
{
    std::vector<std::string> out;
    const auto* all = lilv_world_get_all_plugins (world);
    // The URI nodes are borrowed from the plug-ins, so they are not wrapped in Node.
    LILV_FOREACH (plugins, i, all)
    out.push_back (text (lilv_plugin_get_uri (lilv_plugins_get (all, i))));
    return out;
}

// The node is needed only for the lookup; the plug-in returned stays the world's property and must
// not be freed.
const LilvPlugin* World::plugin (const std::string& pluginUri) const
{
    Node u (uri (pluginUri.c_str()));
    return lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), u);
}

//----------------------------------------------------------------------------------------------
std::string name (const LilvPlugin* plugin)
{
    Node n (lilv_plugin_get_name (plugin));
    return text (n);
}

// Ports come back in index order, so element i describes port i. The kind flags are independent
// tests against the classes the port declares, not a single choice.
std::vector<Port> ports (World& w, const LilvPlugin* plugin)
{
    Node inputClass (w.uri (LV2_CORE__InputPort)), audioClass (w.uri (LV2_CORE__AudioPort)),
        controlClass (w.uri (LV2_CORE__ControlPort)), atomClass (w.uri (LV2_ATOM__AtomPort)),
        designation (w.uri (LV2_CORE__designation)), latency (w.uri (LV2_CORE__reportsLatency));

    std::vector<Port> out;
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        Port p;
        p.index = i;
        // The symbol belongs to the plug-in and is only copied, whereas the name and the
        // designation are new nodes that need freeing, hence their Node wrappers.
        p.symbol = text (lilv_port_get_symbol (plugin, port));
        Node portName (lilv_port_get_name (plugin, port));
        p.name = text (portName);
        p.input = lilv_port_is_a (plugin, port, inputClass);
        p.audio = lilv_port_is_a (plugin, port, audioClass);
        p.control = lilv_port_is_a (plugin, port, controlClass);
        p.atom = lilv_port_is_a (plugin, port, atomClass);
        Node d (lilv_port_get (plugin, port, designation));
        p.designation = text (d);
        p.reportsLatency = lilv_port_has_property (plugin, port, latency);
        out.push_back (p);
    }
    return out;
}

// Each value of patch:writable is a parameter's URI node, which then serves as the subject of the
// further queries. Bounds that are missing become 0 to 1, and a missing default becomes 0.
std::vector<Parameter> parameters (World& w, const LilvPlugin* plugin)
{
    Node writable (w.uri (LV2_PATCH__writable)), portProperty (w.uri (LV2_CORE__portProperty)),
        enumeration (w.uri (LV2_CORE__enumeration)), toggled (w.uri (LV2_CORE__toggled)),
        scalePoint (w.uri (LV2_CORE__scalePoint)), logarithmic (w.uri (LV2_PORT_PROPS__logarithmic));

    std::vector<Parameter> out;
    Nodes listed (lilv_plugin_get_value (plugin, writable));
    listed.each ([&] (const LilvNode* node) {
        Parameter p;
        p.uri = text (node);
        p.label = literal (w, node, rdfsLabel);
        p.minimum = number (w, node, LV2_CORE__minimum, 0);
        p.maximum = number (w, node, LV2_CORE__maximum, 1);
        p.defaultValue = number (w, node, LV2_CORE__default, 0);
        // Asks whether this exact statement exists, so a parameter with several port properties
        // can set several of these flags.
        p.enumeration = lilv_world_ask (w.world, node, portProperty, enumeration);
        p.toggled = lilv_world_ask (w.world, node, portProperty, toggled);
        p.logarithmic = lilv_world_ask (w.world, node, portProperty, logarithmic);
        {
            Node unitPredicate (w.uri (LV2_UNITS__unit));
            Node unit (lilv_world_get (w.world, node, unitPredicate, nullptr));
            p.unit = text (unit);
        }
        Nodes points (lilv_world_find_nodes (w.world, node, scalePoint, nullptr));
        points.each ([&] (const LilvNode* point) {
            // A point with no numeric rdf:value is kept with -1, which sorts it ahead of points at
            // 0 and above.
            p.scalePoints.push_back ({ literal (w, point, rdfsLabel), number (w, point, rdfValue, -1) });
        });
        // RDF statements carry no order, so the points are put in order of value here.
        std::sort (p.scalePoints.begin(), p.scalePoints.end(),
                   [] (const ScalePoint& a, const ScalePoint& b) { return a.value < b.value; });
        out.push_back (p);
    });
    return out;
}

std::vector<Preset> presets (World& w, const LilvPlugin* plugin)
{
    Node presetClass (w.uri (LV2_PRESETS__Preset));
    std::vector<Preset> out;
    Nodes related (lilv_plugin_get_related (plugin, presetClass));
    related.each ([&] (const LilvNode* preset) {
        // A preset's label may sit in a file that the bundle's manifest only refers to. Loading
        // the resource first brings that file into the world, so that the label can be found.
        lilv_world_load_resource (w.world, preset);
        out.push_back ({ text (preset), literal (w, preset, rdfsLabel) });
    });
    return out;
}

About about (World& w, const LilvPlugin* plugin)
{
    About out;
    Node type (w.uri (LILV_NS_RDF "type"));
    Nodes types (lilv_plugin_get_value (plugin, type));
    types.each ([&] (const LilvNode* node) { out.types.push_back (text (node)); });
    // Sorted because the order in which lilv returns the types carries no meaning.
    std::sort (out.types.begin(), out.types.end());
    if (const auto* filed = lilv_plugin_get_class (plugin))
        out.filedUnder = text (lilv_plugin_class_get_uri (filed));
    // These are null when the bundle gives no such field, and text() then yields an empty string.
    Node name (lilv_plugin_get_author_name (plugin)), homepage (lilv_plugin_get_author_homepage (plugin)),
        email (lilv_plugin_get_author_email (plugin));
    out.authorName = text (name);
    out.authorHomepage = text (homepage);
    out.authorEmail = text (email);
    return out;
}

//----------------------------------------------------------------------------------------------
struct Instance::Features
{
    // The data pointers are filled in by Instance's constructor, except for `bounded`, whose
    // presence in the list is the whole message.
    LV2_Feature map { LV2_URID__map, nullptr }, unmap { LV2_URID__unmap, nullptr },
        bounded { LV2_BUF_SIZE__boundedBlockLength, nullptr }, options { LV2_OPTIONS__options, nullptr };
    // The options point at these four values rather than holding them. Features lives on the heap
    // for the instance's lifetime, so the addresses stay good.
    int32_t minBlock = 0, maxBlock = 0, nominalBlock = 0;
    float sampleRate = 0;
    // Four options and a terminating entry; the list below likewise holds four features and a
    // null.
    LV2_Options_Option optionList[5] {};
    const LV2_Feature* list[5] {};
};

// Any failure returns early with `instance` still null and the reason in `failure`, which is what
// ok() and error() report. The steps are ordered: look up the plug-in, fill in the features, check
// the required ones, instantiate, connect the ports, activate.
Instance::Instance (World& w, const std::string& pluginUri, double sampleRate, uint32_t block)
    : world (w), maxBlock (block), rate (sampleRate), features (std::make_unique<Features>())
{
    plugin = w.plugin (pluginUri);
    if (plugin == nullptr)
    {
        failure = "no plug-in " + pluginUri + " on the search path";
        return;
    }

    auto& f = *features;
    f.map.data = &urids.mapFeature;
    f.unmap.data = &urids.unmapFeature;
    // A minimum of 0 tells the plug-in that blocks may be shorter than the maximum, which run()
    // allows.
    f.minBlock = 0;
    f.maxBlock = (int32_t) block;
    f.nominalBlock = (int32_t) block;
    f.sampleRate = (float) sampleRate;
    const auto intType = urids.map (LV2_ATOM__Int), floatType = urids.map (LV2_ATOM__Float);
    f.optionList[0] = { LV2_OPTIONS_INSTANCE, 0,       urids.map (LV2_BUF_SIZE__minBlockLength),
                        sizeof (int32_t),     intType, &f.minBlock };
    f.optionList[1] = { LV2_OPTIONS_INSTANCE, 0,       urids.map (LV2_BUF_SIZE__maxBlockLength),
                        sizeof (int32_t),     intType, &f.maxBlock };
    f.optionList[2] = { LV2_OPTIONS_INSTANCE, 0,       urids.map (LV2_BUF_SIZE__nominalBlockLength),
                        sizeof (int32_t),     intType, &f.nominalBlock };
    f.optionList[3] = { LV2_OPTIONS_INSTANCE, 0,         urids.map (LV2_PARAMETERS__sampleRate),
                        sizeof (float),       floatType, &f.sampleRate };
    // A zero key with a null value ends the option array.
    f.optionList[4] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
    f.options.data = f.optionList;
    f.list[0] = &f.map;
    f.list[1] = &f.unmap;
    f.list[2] = &f.bounded;
    f.list[3] = &f.options;
    f.list[4] = nullptr;

    // Every required feature must be one we offer, as a careful host checks before instantiating.
    Nodes required (lilv_plugin_get_required_features (plugin));
    // Compares by URI against the four features in the list. If several are missing, the last one
    // visited is the one named in the error.
    required.each ([&] (const LilvNode* feature) {
        const auto uri = text (feature);
        bool offered = false;
        for (int i = 0; i < 4; ++i)
            offered = offered || uri == f.list[i]->URI;
        if (! offered)
            failure = "the plug-in requires " + uri;
    });
    if (! failure.empty())
        return;

    instance = lilv_plugin_instantiate (plugin, sampleRate, f.list);
    if (instance == nullptr)
    {
        failure = "lilv_plugin_instantiate failed";
        return;
    }

    // In bytes: 65536 / 8 gives 8192 uint64_t elements, and that element type provides the 8-byte
    // alignment atoms need.
    constexpr size_t atomCapacity = 65536;
    atomIn.assign (atomCapacity / 8, 0);
    atomOut.assign (atomCapacity / 8, 0);
    const auto all = ports (w, plugin);
    // Picks the control ports without a member of their own. It has to agree with the if chain
    // below, because it sizes the array that `nextOther` walks through.
    const auto other = [] (const Port& p) {
        return p.control && ! p.reportsLatency && p.designation != LV2_CORE__freeWheeling
            && p.designation != LV2_CORE__enabled;
    };
    // Sized once, before any port is connected, because the plug-in keeps addresses of the
    // elements.
    otherControls.assign ((size_t) std::count_if (all.begin(), all.end(), other), 0.0f);
    // Audio buffers are sized once, so the addresses handed to the plug-in stay valid.
    inBuffers.reserve (all.size());
    outBuffers.reserve (all.size());
    size_t nextOther = 0;
    for (const auto& p : all)
    {
        if (p.audio)
        {
            (p.input ? audioIn : audioOut).push_back (p.index);
            (p.input ? inBuffers : outBuffers).emplace_back (block, 0.0f);
            lilv_instance_connect_port (instance, p.index, (p.input ? inBuffers : outBuffers).back().data());
        }
        else if (p.atom)
        {
            (p.input ? controlIn : controlOut) = p.index;
            lilv_instance_connect_port (instance, p.index, p.input ? atomIn.data() : atomOut.data());
        }
        else if (p.control)
        {
            float* value = nullptr;
            if (p.reportsLatency)
                value = &latencyValue;
            else if (p.designation == LV2_CORE__freeWheeling)
                value = &freeWheelingValue;
            else if (p.designation == LV2_CORE__enabled)
                value = &enabledValue;
            else
                value = &otherControls[nextOther++];
            // The plug-in keeps this address, so a later change to enabledValue, for instance, is
            // seen on the next run without connecting again.
            lilv_instance_connect_port (instance, p.index, value);
        }
    }
    // Activation follows the connections and has to come before the first run.
    lilv_instance_activate (instance);
}

Instance::~Instance()
{
    // Null when construction failed. Otherwise the plug-in is deactivated and freed here, while
    // the buffers and features it points to still exist, since members are destroyed after this
    // body.
    if (instance != nullptr)
    {
        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }
}

void Instance::set (const std::string& parameterUri, float value)
{
    // Changes are kept in call order and not merged, so two for one parameter both reach the
    // plug-in, the later one last. The value is passed on without clamping.
    queued.emplace_back (urids.map (parameterUri), value);
}

// Writes the control port's event sequence: one patch:Set per queued change, all at frame 0.
void Instance::sendQueued()
{
    LV2_Atom_Forge forge;
    lv2_atom_forge_init (&forge, &urids.mapFeature);
    // The capacity is in bytes, hence the factor of 8.
    lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (atomIn.data()), atomIn.size() * 8);
    LV2_Atom_Forge_Frame sequence;
    // Unit 0 means the event times are counted in audio frames.
    lv2_atom_forge_sequence_head (&forge, &sequence, 0);
    const auto patchSet = urids.map (LV2_PATCH__Set), property = urids.map (LV2_PATCH__property),
               patchValue = urids.map (LV2_PATCH__value);
    // An event takes 72 bytes: 8 for the time, 16 for the object's header, and twice 8 for a key
    // plus 16 for its padded value. After the 16-byte sequence head, the 65536-byte buffer has
    // room for 910 of them, so one block's queue has to stay within that.
    for (const auto& [urid, value] : queued)
    {
        lv2_atom_forge_frame_time (&forge, 0);
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object (&forge, &object, 0, patchSet);
        lv2_atom_forge_key (&forge, property);
        lv2_atom_forge_urid (&forge, urid);
        lv2_atom_forge_key (&forge, patchValue);
        lv2_atom_forge_float (&forge, value);
        // While a frame is open, bytes written are added to its size. Closing the object here
        // keeps the next event from being counted as part of it.
        lv2_atom_forge_pop (&forge, &object);
    }
    lv2_atom_forge_pop (&forge, &sequence);
    // Each change is sent once. With nothing queued, the next call writes an empty sequence, which
    // replaces the old events so that they are not played again.
    queued.clear();

    // The output sequence gets the whole buffer as an empty chunk to write into.
    auto* out = reinterpret_cast<LV2_Atom*> (atomOut.data());
    // Set afresh before each run, because the plug-in replaces this header with that of its own
    // output.
    out->type = urids.map (LV2_ATOM__Chunk);
    // An atom's size leaves out its 8-byte header: 65536 - 8 = 65528.
    out->size = (uint32_t) (atomOut.size() * 8 - sizeof (LV2_Atom));
}

// `in` needs inputs() channels and `out` needs outputs(), both in port order. Audio passes through
// the instance's own buffers, since those are what the ports are connected to.
void Instance::run (const float* const* in, float* const* out, uint32_t frames)
{
    // A block that is too long is dropped whole: `out` is left untouched and queued changes wait
    // for the next accepted run.
    if (instance == nullptr || frames > maxBlock)
        return;
    sendQueued();
    for (size_t c = 0; c < audioIn.size(); ++c)
        std::memcpy (inBuffers[c].data(), in[c], frames * sizeof (float));
    lilv_instance_run (instance, frames);
    for (size_t c = 0; c < audioOut.size(); ++c)
        std::memcpy (out[c], outBuffers[c].data(), frames * sizeof (float));
}

//----------------------------------------------------------------------------------------------
namespace
{
// Both pointers are borrowed for the length of one save call.
struct StoreContext
{
    Urids* urids;
    StateProperties* properties;
};

// Keeps keys and types as URIs rather than ids, so a saved map can be restored into another
// instance, whose Urids may number them differently. The value's bytes are copied, and a key
// stored twice keeps the later value.
LV2_State_Status store (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                        uint32_t flags)
{
    auto& c = *static_cast<StoreContext*> (handle);
    const char* keyUri = c.urids->unmap (key);
    const char* typeUri = c.urids->unmap (type);
    // An id this host did not hand out has no URI to file the value under, so it is reported back
    // as an error.
    if (keyUri == nullptr || typeUri == nullptr)
        return LV2_STATE_ERR_UNKNOWN;
    (*c.properties)[keyUri] = { typeUri, std::string (static_cast<const char*> (value), size), flags };
    return LV2_STATE_SUCCESS;
}

struct RetrieveContext
{
    Urids* urids;
    const StateProperties* properties;
};

// The reverse of store: the URI's id is looked up in this instance's own table. The returned
// pointer leads into the property map, which must therefore stay unchanged during the restore
// call. Null means there is no such property, and the output arguments are then not written.
const void* retrieve (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
{
    auto& c = *static_cast<RetrieveContext*> (handle);
    const char* keyUri = c.urids->unmap (key);
    if (keyUri == nullptr)
        return nullptr;
    const auto found = c.properties->find (keyUri);
    if (found == c.properties->end())
        return nullptr;
    *size = found->second.value.size();
    *type = c.urids->map (found->second.type);
    *flags = found->second.flags;
    return found->second.value.data();
}

// The control input ports whose values lilv keeps with a state (the ones with a designation the
// plug-in reads), by symbol.
struct ControlPorts
{
    Urids* urids;
    // Points at the instance's own port values, so a restore writes straight to where the plug-in
    // reads.
    std::map<std::string, float*> values;
};

// Called by lilv while it saves; a symbol that is not in the table gives null, meaning no value.
const void* portValue (const char* symbol, void* user, uint32_t* size, uint32_t* type)
{
    auto& ports = *static_cast<ControlPorts*> (user);
    const auto found = ports.values.find (symbol);
    if (found == ports.values.end())
        return nullptr;
    *size = sizeof (float);
    *type = ports.urids->map (LV2_ATOM__Float);
    return found->second;
}

// Called by lilv while it restores. An unknown symbol, or a value that is not the size of a float,
// leaves the ports as they were.
void setPortValue (const char* symbol, void* user, const void* value, uint32_t size, uint32_t)
{
    auto& ports = *static_cast<ControlPorts*> (user);
    const auto found = ports.values.find (symbol);
    if (found != ports.values.end() && size == sizeof (float))
        std::memcpy (found->second, value, sizeof (float));
}

// Null both when there is no instance and when the plug-in offers no state interface, so callers
// need a single test for the two.
const LV2_State_Interface* stateInterface (LilvInstance* instance)
{
    return instance != nullptr
        ? static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface))
        : nullptr;
}
} // namespace

// An empty map can mean no instance, no state interface, or a plug-in that stored nothing.
StateProperties Instance::save()
{
    StateProperties out;
    const auto* iface = stateInterface (instance);
    if (iface == nullptr || iface->save == nullptr)
        return out;
    StoreContext context { &urids, &out };
    iface->save (lilv_instance_get_handle (instance), store, &context, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                 features->list);
    return out;
}

// False when the plug-in cannot restore at all, and also when its restore returns anything but
// success. The map is only read.
bool Instance::restore (const StateProperties& properties)
{
    const auto* iface = stateInterface (instance);
    if (iface == nullptr || iface->restore == nullptr)
        return false;
    RetrieveContext context { &urids, &properties };
    return iface->restore (lilv_instance_get_handle (instance), retrieve, &context, 0, features->list)
        == LV2_STATE_SUCCESS;
}

std::string Instance::saveText()
{
    if (instance == nullptr)
        return {};
    // The keys must equal the port symbols exactly. The constructor, by contrast, finds these
    // ports by designation.
    ControlPorts controls { &urids, { { "freeWheeling", &freeWheelingValue }, { "enabled", &enabledValue } } };
    // The four null arguments are the scratch, copy, link and save directories; this host gives
    // lilv no folder for files belonging to a state.
    LilvState* state =
        lilv_state_new_from_instance (plugin, instance, &urids.mapFeature, nullptr, nullptr, nullptr, nullptr,
                                      portValue, &controls, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features->list);
    if (state == nullptr)
        return {};
    // The URI names the state as the subject of the Turtle text.
    char* turtle = lilv_state_to_string (world.world, &urids.mapFeature, &urids.unmapFeature, state,
                                         "urn:halvrin:session", nullptr);
    // Copied into a std::string first, because the text lilv returned is released on the next
    // line.
    std::string out = turtle != nullptr ? turtle : "";
    lilv_free (turtle);
    lilv_state_free (state);
    return out;
}

// Hands a state lilv has read to the plug-in (and its port values to our ports), then frees it.
bool Instance::restore (LilvState* state)
{
    // The state is freed on this path too, so callers hand it over and forget it. Null is
    // accepted, which is how a failed read arrives here.
    if (instance == nullptr || state == nullptr)
    {
        lilv_state_free (state);
        return false;
    }
    ControlPorts controls { &urids, { { "freeWheeling", &freeWheelingValue }, { "enabled", &enabledValue } } };
    // lilv's call returns nothing, so the true below says that the state was handed over, not that
    // the plug-in accepted it.
    lilv_state_restore (state, instance, setPortValue, &controls, 0, features->list);
    lilv_state_free (state);
    return true;
}

bool Instance::restoreText (const std::string& turtle)
{
    // Text that lilv cannot read as a state gives null, which restore turns into false.
    return restore (lilv_state_new_from_string (world.world, &urids.mapFeature, turtle.c_str()));
}

bool Instance::applyPreset (const std::string& presetUri)
{
    Node preset (world.uri (presetUri.c_str()));
    // The preset's data has to be in the world before the next line builds a state from it,
    // because presets() may not have been called to load it.
    lilv_world_load_resource (world.world, preset);
    return restore (lilv_state_new_from_world (world.world, &urids.mapFeature, preset));
}
}
