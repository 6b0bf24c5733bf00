/*
 * Turns the command line into one Options value, and supplies the help text and the default
 * plug-in path. parse() walks the arguments once, left to right, storing each value or throwing
 * Failure at the first one it cannot accept, and only then checks that the collected options fit
 * together. Nothing here opens a file or loads the plug-in: paths, preset names and ID=VALUE texts
 * are passed on unchecked. When an option is given twice the later value wins, except for settings
 * and files, which pile up in order.
 */
#include "Options.h"

#include "Failure.h"

namespace render
{
// Only builds the path; whether a bundle exists there is not checked. parse() stores it before it
// reads any argument, so --plugin simply replaces it.
juce::String defaultPlugin()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile (".vst3/Halvrin.vst3")
        .getFullPathName();
}

juce::String helpText()
{
    // The defaults and limits below are plain text, not taken from the code: the block of 512
    // comes from Options, the 60 second tail limit from longestTail and the priming minute from
    // primeSeconds. A change to one of those has to be repeated here. The parser's error messages
    // spell out their ranges in the same way.
    return "Usage: halvrin-render [options] in.wav out.wav\n"
           "       halvrin-render [options] IN... -o OUTDIR\n"
           "       halvrin-render --demo-input loop.wav\n"
           "       halvrin-render [settings] --print-parameters [in.wav out.wav]\n"
           "\n"
           "Renders audio files through the Halvrin VST3 plug-in, loaded the way a DAW loads it.\n"
           "Reads WAV, AIFF or FLAC, mono or stereo, at the file's own sample rate. The output has the\n"
           "plug-in's latency removed, so it lines up with the input sample for sample, and carries the\n"
           "plug-in's tail (0.25 s of silence fed in after the end, or --tail). Files are read and\n"
           "written in blocks, so memory stays small however long they are. Standard input and\n"
           "output (-) are not supported: priming reads the input twice and the writers go back to\n"
           "the header once the length is known, so both need files.\n"
           "\n"
           "Batch mode (-o OUTDIR): every IN is a file or a folder; folders are searched recursively\n"
           "for .wav, .aif, .aiff and .flac files. Each output keeps its path relative to the folder\n"
           "given (a file given by itself goes to the top of OUTDIR) and its name; the extension\n"
           "follows the output format. With two or more folders (or when a folder's files would\n"
           "meet files given by themselves), each folder's own name becomes a top-level folder of\n"
           "OUTDIR; inputs of one name in different formats that would meet in one output keep\n"
           "their extension in the name (k.flac.wav, k.aiff.wav). Files render in parallel, the\n"
           "longest first; a file that fails is reported and the others still complete, and the\n"
           "exit status is then 1. Interrupted (Ctrl+C, TERM, HUP), a run prints its summary and\n"
           "writes its report for what it finished, then ends as the signal ends it.\n"
           "\n"
           "Settings, applied in the order given on the command line:\n"
           "  --preset NAME        a factory preset, e.g. \"Kick body\" (applied as the editor does:\n"
           "                       everything but input, output, level match and bypass goes back\n"
           "                       to its default, then the preset's own values)\n"
           "  --preset-file FILE   a preset file saved by the editor (.hvrn), or a VST3 preset\n"
           "                       (.vstpreset, such as the installed factory presets)\n"
           "  --set ID=VALUE       one parameter in its own units, e.g. --set amountA=70,\n"
           "                       --set modeA=Grit, --set enableB=on, --set wetB=-6 (repeatable)\n"
           "  --quality Q          the same as --set quality=Q: Standard (4x oversampling, the\n"
           "                       default), High (8x) or Ultra (16x), cleaner when driven hard\n"
           "\n"
           "Output:\n"
           "  -o, --output-dir DIR batch mode: write the outputs into DIR (created when missing)\n"
           "  --bits 16|24|32f     output sample format; by default it follows the input (float stays\n"
           "                       32-bit float, integer keeps its bit depth, at least 16 bits)\n"
           "  --float              the same as --bits 32f\n"
           "  --overwrite          replace outputs that exist already (otherwise nothing is rendered\n"
           "                       and the first one is named)\n"
           "  --skip-existing      keep outputs that are already complete renders and render only\n"
           "                       the rest (resumes an interrupted batch; --report is replaced)\n"
           "  --report FILE.json   write every file's figures as JSON\n"
           "  --plot OUT.png       draw input and output waveforms and spectra into a PNG (one file)\n"
           "\n"
           "Other options:\n"
           "  --jobs N             files rendered at once, each by its own plug-in instance (default:\n"
           "                       one per core); the results are the same whatever N is\n"
           "  --no-prime           start the level matcher unprimed, as a DAW's first playback does\n"
           "                       (by default the input, or its first minute when it is longer, runs\n"
           "                       through a scratch instance first, and the loudness figures of its\n"
           "                       saved state are restored into the rendering instance, so the\n"
           "                       output is matched from the first sample)\n"
           "  --allow-truncated    render what a truncated file holds instead of refusing it\n"
           "  --strip-metadata     write no tags, markers, loops or root note into the outputs (by\n"
           "                       default they are carried over from each input)\n"
           "  --tail SECONDS       silence fed in after the input, 0 to 60 (default: the plug-in's\n"
           "                       own tail, 0.25 s)\n"
           "  --plugin PATH        the VST3 bundle (default ~/.vst3/Halvrin.vst3)\n"
           "  --block N            host block size in samples (default 512)\n"
           "  --print-parameters   print every parameter (id, normalised value, text) after the\n"
           "                       settings; without files nothing is rendered\n"
           "  --demo-input OUT     write a 4-bar kick and bass loop (120 BPM, 48 kHz stereo) and\n"
           "                       exit; render it with a second call\n"
           "  --list-presets       print the factory presets' names and exit\n"
           "  --help               this text\n"
           "\n"
           "Parameters: amountA lowA highA wetA widthA amountB lowB highB wetB widthB input dry dip\n"
           "output ceiling modeA modeB enableB match clip monitor bypass.\n"
           "Modes: Smooth, Warm, Grit, Octave, Fold. Monitor: \"Full mix\", \"Solo A\", \"Solo B\",\n"
           "\"Wet only\", \"Dry only\". Switches: on or off.\n"
           "\n"
           "Prints the loudness (integrated, LUFS) and sample peak (dBFS) of input and output, both\n"
           "over the input's span (the tail left out; audio shorter than one 400 ms block, or too\n"
           "quiet for the gate, is measured whole and ungated, marked *), the samples clipped in\n"
           "an integer output and the real-time factor; in batch mode a table of all files. Every check of the command line, the inputs' names and the outputs' paths is\n"
           "made before anything is rendered; an error is then one line on stderr and nothing is\n"
           "written. Outputs are written under a temporary name and renamed when complete.\n";
}

// Throws on the first bad argument, so a partly filled Options never reaches the caller. Options
// that end the run early, such as --help, are only noted in the loop; a mistake later on the line
// still throws. --quality is stored as a set entry, so it keeps its place among the --set options.
Options parse (const juce::StringArray& args)
{
    Options o;
    o.plugin = defaultPlugin();

    // The index is shared with the code below: an option with a separate value moves i onto that
    // value, and the loop's own step then moves past it. For --block 256 in.wav, i goes from
    // --block to 256 inside value() and to in.wav here.
    for (int i = 0; i < args.size(); ++i)
    {
        juce::String arg = args[i];
        if (! arg.startsWith ("--") || arg == "--")
        {
            if (arg == "--")
            {
                // After -- each remaining argument is a file, whatever it looks like, which is how
                // an input named -kick.wav can be given. The inner loop uses up the list, so
                // nothing is left to parse.
                for (++i; i < args.size(); ++i)
                    o.files.add (args[i]);
                break;
            }
            if (arg == "-o")
            {
                if (i + 1 >= args.size())
                    throw Failure ("-o needs a value (see --help)");
                o.outputFolder = args[++i];
                // batch() tests outputFolder for being non-empty, so an empty folder stored here
                // would be read as single-file mode.
                if (o.outputFolder.isEmpty())
                    throw Failure ("-o needs a folder");
                continue;
            }
            if (arg == "-")
                throw Failure ("'-' (standard input or output) is not supported: priming reads the input twice and "
                               "the writers go back to the header at the end, so both need files (see --help)");
            // -o and - were dealt with above, so a leading dash here can only be an unknown short
            // option. Taken as a file name, it would at best show up later as a wrong file count.
            if (arg.startsWith ("-") && arg.length() > 1)
                throw Failure ("unknown option " + arg.toStdString() + " (see --help)");
            o.files.add (arg);
            continue;
        }

        // Both "--name value" and "--name=value".
        juce::String name = arg, inlineValue;
        // Kept apart from inlineValue because an empty inline value is still a value: --plot=
        // yields an empty text and leaves the next argument alone.
        bool hasInline = false;
        if (arg.containsChar ('='))
        {
            // Only the first = splits, so --set=amountA=70 becomes the name --set and the value
            // amountA=70. With --set amountA=70 the option itself has no = and the value is the
            // next argument.
            name = arg.upToFirstOccurrenceOf ("=", false, false);
            inlineValue = arg.fromFirstOccurrenceOf ("=", false, false);
            hasInline = true;
        }
        // Call it once per option: without an inline value each call consumes an argument. That
        // argument is taken even when it starts with a dash.
        auto value = [&]() -> juce::String {
            if (hasInline)
                return inlineValue;
            if (i + 1 >= args.size())
                throw Failure (name.toStdString() + " needs a value (see --help)");
            return args[++i];
        };
        // Refuses --overwrite=no and the like, which would otherwise switch the option on.
        auto flag = [&] {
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
            o.bits = 32;
        }
        else if (name == "--bits")
        {
            const auto text = value().trim().toLowerCase();
            if (text == "16" || text == "24")
                o.bits = text.getIntValue();
            else if (text == "32f")
                o.bits = 32;
            else
                throw Failure ("--bits needs 16, 24 or 32f, got '" + text.toStdString() + "'");
        }
        else if (name == "--overwrite")
        {
            flag();
            o.overwrite = true;
        }
        else if (name == "--no-prime")
        {
            flag();
            o.prime = false;
        }
        else if (name == "--allow-truncated")
        {
            flag();
            o.allowTruncated = true;
        }
        else if (name == "--strip-metadata")
        {
            flag();
            o.stripMetadata = true;
        }
        else if (name == "--skip-existing")
        {
            flag();
            o.skipExisting = true;
        }
        else if (name == "--list-presets")
        {
            flag();
            o.listPresets = true;
        }
        else if (name == "--tail")
        {
            const auto text = value().trim();
            // Digits with at most one point: the first and last point share an index when there is
            // one, and both searches give -1 when there is none, while 1.2.3 gives 1 and 3. Signs
            // and exponents are excluded, so a parsed tail is never negative and cannot be
            // mistaken for the -1 that means the plug-in's own tail; --tail 0 stays a real value.
            const auto plain = text.containsOnly ("0123456789.") && text.isNotEmpty() && text.length() <= 12
                && text.indexOfChar ('.') == text.lastIndexOfChar ('.') && text != ".";
            const double seconds = text.getDoubleValue();
            if (! plain || seconds > longestTail)
                throw Failure ("--tail needs seconds from 0 to 60, got '" + text.toStdString() + "'");
            o.tail = seconds;
        }
        else if (name == "--output-dir")
            o.outputFolder = value();
        else if (name == "--report")
            o.report = value();
        else if (name == "--jobs")
        {
            const auto text = value().trim();
            // containsOnly is true for an empty text, hence the separate test. The length limit is
            // checked before getIntValue(), so a long run of digits is refused before it can
            // overflow an int.
            if (! text.containsOnly ("0123456789") || text.isEmpty() || text.length() > 4 || text.getIntValue() < 1
                || text.getIntValue() > 1024)
                throw Failure ("--jobs needs a whole number from 1 to 1024, got '" + text.toStdString() + "'");
            o.jobs = text.getIntValue();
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
        else if (name == "--quality")
            o.settings.push_back ({ SettingOption::set, "quality=" + value() });
        else if (name == "--plot")
            o.plot = value();
        else if (name == "--demo-input")
            o.demo = value();
        else if (name == "--block")
        {
            const auto text = value().trim();
            // The same order of tests as for --jobs: six digits fit an int, so 999999 is read
            // correctly and then refused for being above 65536.
            if (! text.containsOnly ("0123456789") || text.isEmpty() || text.length() > 6 || text.getIntValue() < 1
                || text.getIntValue() > 65536)
                throw Failure ("--block needs a whole number of samples from 1 to 65536, got '" + text.toStdString()
                               + "'");
            o.block = text.getIntValue();
        }
        else
            throw Failure ("unknown option " + name.toStdString() + " (see --help)");
    }

    // These two win over the checks below, so --help needs no files and any that were given are
    // ignored.
    if (o.help || o.listPresets)
        return o;
    // The loop's path is the option's own value, so any further file name is refused instead of
    // being silently dropped.
    if (o.demo.isNotEmpty())
    {
        if (! o.files.isEmpty())
            throw Failure ("--demo-input writes the demo loop and exits; render it with a second call");
        return o;
    }
    // With files or a batch folder, --print-parameters does not end the run here, and the file
    // checks below apply as for a plain render.
    if (o.printParameters && o.files.isEmpty() && ! o.batch())
        return o;
    if (o.batch())
    {
        if (o.files.isEmpty())
            throw Failure ("-o needs at least one input file or folder (see --help)");
        if (o.plot.isNotEmpty())
            throw Failure ("--plot draws one file; render that file alone to plot it");
        return o;
    }
    // Without -o the list means input then output, so exactly two names are needed; in batch mode
    // above every name is an input and one is enough.
    if (o.files.size() != 2)
        throw Failure ("expected an input and an output file, got " + std::to_string (o.files.size())
                       + " (see --help)");
    return o;
}
}
