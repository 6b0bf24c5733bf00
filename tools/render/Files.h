#pragma once

// The renderer's dealings with the file system: which path is which file, folders searched for
// audio, and outputs staged next to their targets and renamed into place only when complete.

#include <juce_core/juce_core.h>

#include <atomic>
#include <string>
#include <vector>

namespace render
{
std::string path (const juce::File& f);

// The path a name resolves to with every link and ".." taken out of its existing part; the
// part that does not exist yet is appended as written, "." and ".." folded lexically.
juce::String resolved (const juce::File& f);

// True when both names reach the same file: the same inode for files that exist, the same
// resolved path otherwise.
bool sameFile (const juce::File& a, const juce::File& b);

// The text of errno for a message ("permission denied").
std::string reason (int error);

// Why a file cannot be opened for reading, or empty when it can.
std::string unreadable (const juce::File& f);

// The audio files under a folder, searched recursively, in a stable (sorted) order.
std::vector<juce::File> audioFilesUnder (const juce::File& folder);
bool isAudioName (const juce::File& f);

// Checks up front that an output can be created at `target` (its nearest existing folder is a
// writable folder); returns why not, or empty.
std::string notWritable (const juce::File& target);

// Creates a folder and its parents; tolerates other threads creating the same ones.
void makeFolders (const juce::File& folder);

// SIGINT, SIGTERM and SIGHUP. Until stopOnInterrupt() is called, one removes the unfinished
// outputs and ends the process as the signal does. After it, the first one only sets the
// number interruption() returns, so that the run can stop, sum up and then end with
// endAsInterrupted(); a second one ends it at once (unfinished outputs removed).
void stopOnInterrupt();
const std::atomic<int>& interruption();
[[noreturn]] void endAsInterrupted (int signal);

// Removes the temporary files an earlier run of this tool left behind when it was killed:
// hidden "<name>.<process>-<serial>.part" files whose process is gone. In `folder` and
// (when `recursive`) below it, without following links. Returns how many were removed.
int removeStaleParts (const juce::File& folder, bool recursive);

// A file being written next to its target under a hidden temporary name. commit() renames it
// onto the target in one step; otherwise it is removed when this goes away, or when the run
// is interrupted (SIGINT, SIGTERM, SIGHUP).
class Staged
{
public:
    explicit Staged (const juce::File& target);
    ~Staged();
    Staged (const Staged&) = delete;
    Staged& operator= (const Staged&) = delete;

    const juce::File& file() const { return temporary; }
    const juce::File& target() const { return destination; }
    void commit();

private:
    juce::File destination, temporary;
    std::string name; // the temporary file's path, also known to the interrupt handler
    bool committed = false;
};
}
