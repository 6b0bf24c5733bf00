#include "Options.h"

#include "Failure.h"

namespace render
{
juce::String defaultPlugin()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile (".vst3/Halvrin.vst3").getFullPathName();
}

juce::String helpText()
{
    return "Usage: halvrin-render [options] in.wav out.wav\n"
           "       halvrin-render --demo-input loop.wav\n"
           "       halvrin-render [settings] --print-parameters [in.wav out.wav]\n"
           "\n"
           "Renders an audio file through the Halvrin VST3 plug-in, loaded the way a DAW loads it.\n"
           "Reads WAV, AIFF or FLAC, mono or stereo, at the file's own sample rate. The output has the\n"
           "plug-in's latency removed, so it lines up with the input sample for sample, and carries the\n"
           "plug-in's tail (0.25 s of silence fed in after the end). Output format follows the\n"
           "extension: .wav, .aif/.aiff or .flac, 24-bit PCM unless --float is given.\n"
           "\n"
           "Settings, applied in the order given on the command line:\n"
           "  --preset NAME        a factory preset, e.g. \"Kick body\" (applied as the editor does:\n"
           "                       everything but input, output, level match and bypass goes back\n"
           "                       to its default, then the preset's own values)\n"
           "  --preset-file X.hvrn a preset file saved by the editor\n"
           "  --set ID=VALUE       one parameter in its own units, e.g. --set amountA=70,\n"
           "                       --set modeA=Grit, --set enableB=on, --set wetB=-6 (repeatable)\n"
           "\n"
           "Other options:\n"
           "  --plugin PATH        the VST3 bundle (default ~/.vst3/Halvrin.vst3)\n"
           "  --block N            host block size in samples (default 512)\n"
           "  --float              write 32-bit float WAV instead of 24-bit PCM\n"
           "  --plot OUT.png       draw input and output waveforms and spectra into a PNG\n"
           "  --print-parameters   print every parameter (id, normalised value, text) after the\n"
           "                       settings; without files nothing is rendered\n"
           "  --demo-input OUT     write a 4-bar kick and bass loop (120 BPM, 48 kHz stereo) and\n"
           "                       exit; render it with a second call\n"
           "  --help               this text\n"
           "\n"
           "Parameters: amountA lowA highA wetA widthA amountB lowB highB wetB widthB input dry dip\n"
           "output ceiling modeA modeB enableB match clip monitor bypass.\n"
           "Modes: Smooth, Warm, Grit, Octave, Fold. Monitor: \"Full mix\", \"Solo A\", \"Solo B\",\n"
           "\"Wet only\", \"Dry only\". Switches: on or off.\n"
           "\n"
           "Prints the loudness (integrated, LUFS) and sample peak (dBFS) of input and output and the\n"
           "real-time factor. Errors go to stderr as one line; nothing is written then.\n";
}

Options parse (const juce::StringArray& args)
{
    Options o;
    o.plugin = defaultPlugin();

    for (int i = 0; i < args.size(); ++i)
    {
        juce::String arg = args[i];
        if (! arg.startsWith ("--") || arg == "--")
        {
            if (arg == "--")
            {
                for (++i; i < args.size(); ++i)
                    o.files.add (args[i]);
                break;
            }
            if (arg.startsWith ("-") && arg.length() > 1)
                throw Failure ("unknown option " + arg.toStdString() + " (see --help)");
            o.files.add (arg);
            continue;
        }

        // Both "--name value" and "--name=value".
        juce::String name = arg, inlineValue;
        bool hasInline = false;
        if (arg.containsChar ('='))
        {
            name = arg.upToFirstOccurrenceOf ("=", false, false);
            inlineValue = arg.fromFirstOccurrenceOf ("=", false, false);
            hasInline = true;
        }
        auto value = [&]() -> juce::String
        {
            if (hasInline)
                return inlineValue;
            if (i + 1 >= args.size())
                throw Failure (name.toStdString() + " needs a value (see --help)");
            return args[++i];
        };
        auto flag = [&]
        {
            if (hasInline)
                throw Failure (name.toStdString() + " takes no value");
        };

        if (name == "--help")
        {
            flag();
            o.help = true;
        }
        else if (name == "--float")
        {
            flag();
            o.asFloat = true;
        }
        else if (name == "--print-parameters")
        {
            flag();
            o.printParameters = true;
        }
        else if (name == "--plugin")
            o.plugin = value();
        else if (name == "--preset")
            o.settings.push_back ({ SettingOption::preset, value() });
        else if (name == "--preset-file")
            o.settings.push_back ({ SettingOption::presetFile, value() });
        else if (name == "--set")
            o.settings.push_back ({ SettingOption::set, value() });
        else if (name == "--plot")
            o.plot = value();
        else if (name == "--demo-input")
            o.demo = value();
        else if (name == "--block")
        {
            const auto text = value().trim();
            if (! text.containsOnly ("0123456789") || text.isEmpty() || text.length() > 6
                || text.getIntValue() < 1 || text.getIntValue() > 65536)
                throw Failure ("--block needs a whole number of samples from 1 to 65536, got '"
                               + text.toStdString() + "'");
            o.block = text.getIntValue();
        }
        else
            throw Failure ("unknown option " + name.toStdString() + " (see --help)");
    }

    if (o.help)
        return o;
    if (o.demo.isNotEmpty())
    {
        if (! o.files.isEmpty())
            throw Failure ("--demo-input writes the demo loop and exits; render it with a second call");
        return o;
    }
    if (o.printParameters && o.files.isEmpty())
        return o;
    if (o.files.size() != 2)
        throw Failure ("expected an input and an output file, got " + std::to_string (o.files.size())
                       + " (see --help)");
    return o;
}
}
