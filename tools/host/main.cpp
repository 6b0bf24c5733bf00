// halvrin-host: loads a VST3 bundle through the framework's hosting code and prints what a
// DAW would learn about it.
//
//     halvrin-host [BUNDLE]
//     halvrin-host --soak HOURS [BUNDLE]
//     halvrin-host --refuse-state MEGABYTES [BUNDLE]
//     halvrin-host --parameters [BUNDLE]
//
// --soak drives the plug-in as a host playing an automated session: 48 kHz stereo in 512-sample
// blocks, all 22 parameters moving every block, the plug-in's parameter tree taking the values
// over every 20 ms of audio (as its timer does), as fast as it runs. It prints the process's
// resident memory and heap in use after the first minute of audio and after every hour of it.
//
// --refuse-state hands the component a state of MEGABYTES million bytes, as a host restoring a
// damaged session would, through a stream that holds none of them (so that the memory figure is
// the plug-in's alone): once telling its size as a host's memory stream does, once telling none.
// For each it prints the time per setState (median and range of five), what setState answered,
// the bytes the plug-in read and the most its resident memory grew during one call. Run it
// pinned to a core (taskset -c N), and on two builds one after the other to compare them.
//
// --parameters prints everything a host reads about each parameter, and the default state.

#include "Direct.h"
#include "Host.h"
#include "StateStream.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <vector>

namespace
{
long statusKiB (const std::string& field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (field, 0) == 0)
            return std::stol (line.substr (field.size()));
    return -1;
}

long residentKiB() { return statusKiB ("VmRSS:"); }

int refuseState (const juce::String& bundle, double megabytes)
{
    juce::String error;
    auto plugin = host::load (bundle, 48000.0, 512, error);
    auto* component = plugin != nullptr ? host::component (*plugin) : nullptr;
    if (component == nullptr)
    {
        std::cerr << "halvrin-host: " << (error.isEmpty() ? juce::String ("not a VST3 instance") : error) << "\n";
        return 1;
    }
    const auto size = (long long) (megabytes * 1e6);
    const struct
    {
        const char* name;
        host::StateStream::Shape shape;
    } shapes[] = {
        { "telling its size", { true, true, -1 } },
        { "telling no size", { false, false, -1 } },
    };
    std::cout << "state of " << size << " bytes (" << bundle << ")\n";
    for (const auto& s : shapes)
    {
        std::vector<double> ms;
        long long bytesRead = 0;
        long growthKiB = 0;
        Steinberg::tresult result = Steinberg::kResultOk;
        for (int round = 0; round < 5; ++round)
        {
            auto* stream = host::StateStream::make ({}, size, s.shape);
            std::ofstream ("/proc/self/clear_refs") << "5"; // the peak starts again from here
            const long before = residentKiB();
            const auto start = std::chrono::steady_clock::now();
            result = component->setState (stream);
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            growthKiB = std::max (growthKiB, statusKiB ("VmHWM:") - before);
            ms.push_back (took.count());
            bytesRead = stream->bytesRead();
            stream->release();
        }
        std::sort (ms.begin(), ms.end());
        std::cout << "  " << s.name << ": " << (result == Steinberg::kResultOk ? "kResultOk" : "refused") << ", "
                  << ms[2] << " ms median (" << ms.front() << " to " << ms.back() << "), " << bytesRead
                  << " bytes read, resident memory up by at most " << growthKiB / 1024.0 << " MiB\n";
    }
    return 0;
}

int soak (const juce::String& bundle, double hours)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    juce::String error;
    auto plugin = host::load (bundle, rate, block, error);
    if (plugin == nullptr || ! host::prepare (*plugin, 2, rate, block))
    {
        std::cerr << "halvrin-host: " << (error.isEmpty() ? juce::String ("cannot prepare the plug-in") : error)
                  << "\n";
        return 1;
    }
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    const auto& parameters = plugin->getParameters();
    const auto blocksPerMinute = (long long) (60.0 * rate / block);
    const auto total = (long long) (hours * 60.0) * blocksPerMinute;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    long long t = 0;
    for (long long b = 0; b < total; ++b)
    {
        for (int k = 0; k < parameters.size(); ++k)
            if (k != parameters.size() - 1) // bypass stays off, so that the lanes run
                parameters[k]->setValueNotifyingHost ((float) ((b + 11 * k) % 89) / 88.0f);
        for (int i = 0; i < block; ++i, ++t)
            for (int c = 0; c < 2; ++c)
                buffer.setSample (c, i, 0.3f * std::sin (0.013f * (float) t) + 0.1f * std::sin (0.31f * (float) t));
        plugin->processBlock (buffer, midi);
        if (b % 2 == 0) // 21 ms of audio: the parameter tree's timer
        {
            juce::MemoryBlock state;
            plugin->getStateInformation (state);
        }
        if (b % 4096 == 0)
            host::settle (0);
        const auto done = b + 1;
        if (done == blocksPerMinute || done % (60 * blocksPerMinute) == 0)
            std::cout << "after " << (double) done / (60.0 * blocksPerMinute) << " h of audio ("
                      << (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0 << " s): resident "
                      << residentKiB() << " KiB, heap in use " << mallinfo2().uordblks / 1024 << " KiB" << std::endl;
    }
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI framework;
    int next = 1;
    double soakHours = 0.0, refuseMegabytes = 0.0;
    bool sheet = false;
    if (argc > 2 && juce::String (argv[1]) == "--soak")
    {
        soakHours = juce::String (argv[2]).getDoubleValue();
        next = 3;
    }
    else if (argc > 2 && juce::String (argv[1]) == "--refuse-state")
    {
        refuseMegabytes = juce::String (argv[2]).getDoubleValue();
        next = 3;
    }
    else if (argc > 1 && juce::String (argv[1]) == "--parameters")
    {
        sheet = true;
        next = 2;
    }
    juce::String bundle = argc > next ? juce::String (argv[next])
                                      : juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                            .getChildFile (".vst3/Halvrin.vst3")
                                            .getFullPathName();
    if (! juce::File (bundle).exists())
    {
        std::cerr << "halvrin-host: no bundle at " << bundle << "\n";
        return 1;
    }
    if (soakHours > 0.0)
        return soak (bundle, soakHours);
    if (refuseMegabytes > 0.0)
        return refuseState (bundle, refuseMegabytes);
    const auto text = sheet ? host::parameterSheet (bundle) : host::report (bundle);
    std::cout << text;
    return text.startsWith ("error:") ? 1 : 0;
}
