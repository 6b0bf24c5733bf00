// halvrin-lv2host FOLDER [URI]: what an LV2 host learns about the plug-in from the bundles in
// FOLDER (used as the only LV2 search path): name, ports, parameters with their scale points,
// presets, and the latency reported after one block.

#include "Lv2Host.h"

#include <algorithm>
#include <cstdio>
#include <vector>

int main (int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf (stderr, "usage: halvrin-lv2host FOLDER [URI]\n");
        return 2;
    }
    lv2host::World world (argv[1]);
    const std::string uri = argc == 3 ? argv[2] : "https://ovaudio.com/plugins/halvrin";
    const auto* plugin = world.plugin (uri);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "halvrin-lv2host: no plug-in %s under %s\n", uri.c_str(), argv[1]);
        return 1;
    }

    std::printf ("%s\n  name: %s\n  ports:\n", uri.c_str(), lv2host::name (plugin).c_str());
    for (const auto& p : lv2host::ports (world, plugin))
        std::printf ("    %u %s (%s) %s %s%s\n", p.index, p.symbol.c_str(), p.name.c_str(), p.input ? "in" : "out",
                     p.audio      ? "audio"
                         : p.atom ? "atom"
                                  : "control",
                     p.reportsLatency ? ", reports latency" : "");
    std::printf ("  parameters:\n");
    // lilv hands these over in no particular order; sorted, the report reads the same every run.
    auto parameters = lv2host::parameters (world, plugin);
    std::sort (parameters.begin(), parameters.end(), [] (const auto& a, const auto& b) { return a.uri < b.uri; });
    auto presets = lv2host::presets (world, plugin);
    std::sort (presets.begin(), presets.end(), [] (const auto& a, const auto& b) { return a.label < b.label; });
    for (const auto& p : parameters)
    {
        std::printf ("    %s \"%s\" %g..%g default %g", p.uri.c_str(), p.label.c_str(), (double) p.minimum,
                     (double) p.maximum, (double) p.defaultValue);
        for (size_t k = 0; k < p.scalePoints.size(); ++k)
            std::printf ("%s%g \"%s\"", k == 0 ? " [" : ", ", (double) p.scalePoints[k].value,
                         p.scalePoints[k].label.c_str());
        std::printf ("%s\n", p.scalePoints.empty() ? "" : "]");
    }
    std::printf ("  presets:\n");
    for (const auto& p : presets)
        std::printf ("    \"%s\" %s\n", p.label.c_str(), p.uri.c_str());

    lv2host::Instance instance (world, uri, 48000.0, 512);
    if (! instance.ok())
    {
        std::fprintf (stderr, "halvrin-lv2host: %s\n", instance.error().c_str());
        return 1;
    }
    std::vector<float> silence (512, 0.0f), scratch (512 * 2);
    const float* in[2] = { silence.data(), silence.data() };
    float* out[2] = { scratch.data(), scratch.data() + 512 };
    instance.run (in, out, 512);
    std::printf ("  latency at 48 kHz: %g samples\n", (double) instance.latency());
    return 0;
}
