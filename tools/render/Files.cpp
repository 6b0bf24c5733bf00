/*
 * Answers path questions for the renderer and keeps half-written outputs from surviving a failed
 * or interrupted run. A Staged object creates a hidden temporary file beside its target and lists
 * its name in a fixed table of atomic slots. Committing renames the file and clears the slot;
 * destruction without a commit deletes it. The signal handler and endAsInterrupted() walk the same
 * table to delete what is still listed, while removeStaleParts() recognises leftovers of dead
 * processes by the name pattern that Staged builds.
 */
#include "Files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "Failure.h"

namespace render
{
std::string path (const juce::File& f) { return f.getFullPathName().toStdString(); }

// Lowercases only the first letter, so that "Permission denied" reads naturally after a colon in a
// longer message.
std::string reason (int error)
{
    auto text = juce::String (std::strerror (error));
    return text.substring (0, 1).toLowerCase().toStdString() + text.substring (1).toStdString();
}

juce::String resolved (const juce::File& f)
{
    // Walk up to the longest part that exists, let the system resolve that, then add the rest.
    juce::StringArray rest;
    juce::File at = f;
    // With /a/link pointing to /b and nothing below it yet, /a/link/new/x.wav stops at /a/link,
    // keeps "new" and "x.wav", and comes out as /b/new/x.wav.
    while (! at.exists() && ! at.isRoot() && at.getParentDirectory() != at)
    {
        // The walk goes upwards, so each name goes in front to keep the original order.
        rest.insert (0, at.getFileName());
        at = at.getParentDirectory();
    }
    juce::StringArray parts;
    char buffer[PATH_MAX];
    if (::realpath (at.getFullPathName().toRawUTF8(), buffer) != nullptr)
        parts.addTokens (juce::String::fromUTF8 (buffer), "/", "");
    else
        parts.addTokens (at.getFullPathName(), "/", "");
    parts.addArray (rest);
    juce::StringArray clean;
    for (auto& p : parts)
    {
        if (p.isEmpty() || p == ".")
            continue;
        // A ".." with nothing left to remove is dropped, as the parent of the root is the root
        // itself.
        if (p == "..")
        {
            if (! clean.isEmpty())
                clean.remove (clean.size() - 1);
            continue;
        }
        clean.add (p);
    }
    return "/" + clean.joinIntoString ("/");
}

bool sameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa
    {
    }, sb {};
    // stat follows links, so a link and its target compare equal. The device is needed too,
    // because inode numbers are unique only within one file system.
    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved (a) == resolved (b);
}

std::string unreadable (const juce::File& f)
{
    const int fd = ::open (f.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return reason (errno);
    ::close (fd);
    return {};
}

bool isAudioName (const juce::File& f)
{
    const auto e = f.getFileExtension().toLowerCase();
    return e == ".wav" || e == ".aif" || e == ".aiff" || e == ".flac";
}

std::vector<juce::File> audioFilesUnder (const juce::File& folder)
{
    std::vector<juce::File> found;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        if (isAudioName (entry.getFile()) && ! entry.getFile().getFileName().startsWithChar ('.'))
            found.push_back (entry.getFile());
    // Directory iteration promises no order, so sorting by full path makes the result repeatable.
    std::sort (found.begin(), found.end(),
               [] (const juce::File& a, const juce::File& b) { return a.getFullPathName() < b.getFullPathName(); });
    return found;
}

std::string notWritable (const juce::File& target)
{
    // The missing folders can be made later, so the nearest existing ancestor decides: for
    // /out/a/b.wav with only /out present, /out is tested. An ancestor that turns out to be a
    // plain file is reported by name.
    juce::File folder = target.getParentDirectory();
    while (! folder.exists() && folder.getParentDirectory() != folder)
        folder = folder.getParentDirectory();
    if (! folder.isDirectory())
        return path (folder) + " is not a folder";
    // Creating an entry in a folder takes both write and search permission on it.
    if (::access (folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        return reason (errno) + " in " + path (folder);
    return {};
}

void makeFolders (const juce::File& folder)
{
    if (folder.isDirectory())
        return;
    // Parents come first, since mkdir makes one level only; the recursion ends at the first folder
    // that exists.
    makeFolders (folder.getParentDirectory());
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0777) != 0 && errno != EEXIST)
        throw Failure ("cannot create the folder " + path (folder) + ": " + reason (errno));
    // EEXIST is also what mkdir gives when a plain file holds the name, so the outcome is checked
    // here.
    if (! folder.isDirectory())
        throw Failure ("cannot create the folder " + path (folder) + ": a file has that name");
}

namespace
{
// The temporary files being written, so that an interrupted run removes them on its way out.
// The signal handler only reads these slots and calls unlink, both safe inside a handler.
std::array<std::atomic<const char*>, 512> unfinished {};
std::atomic<bool> stopFirst { false };
std::atomic<int> caught { 0 };

void removeUnfinished()
{
    // Slots are left as they are; a name already renamed or deleted just makes unlink fail, which
    // is ignored.
    for (auto& slot : unfinished)
        if (const char* name = slot.load())
            ::unlink (name);
}

void onSignal (int signal)
{
    int none = 0;
    // Only the exchange from 0 succeeds: a first SIGINT turns caught from 0 to 2 and returns, a
    // second signal finds 2 and falls through to the removal below.
    if (stopFirst.load() && caught.compare_exchange_strong (none, signal))
        return;
    removeUnfinished();
    ::signal (signal, SIG_DFL);
    ::raise (signal);
}

void installHandlers()
{
    // A static's initialiser runs once even when several threads arrive together, so every Staged
    // may call this.
    static const bool installed = [] {
        for (int s : { SIGINT, SIGTERM, SIGHUP })
            ::signal (s, onSignal);
        return true;
    }();
    (void) installed;
}

// Stores the pointer, not the text: the characters must stay put and alive until unwatch() is
// given the same pointer.
void watch (const char* name)
{
    installHandlers();
    for (auto& slot : unfinished)
    {
        const char* empty = nullptr;
        if (slot.compare_exchange_strong (empty, name))
            return;
    }
}

void unwatch (const char* name)
{
    // Compares addresses, not characters. A pointer that is no longer listed changes nothing, so a
    // second call after commit() is harmless.
    for (auto& slot : unfinished)
    {
        const char* expected = name;
        if (slot.compare_exchange_strong (expected, nullptr))
            return;
    }
}
} // namespace

void stopOnInterrupt()
{
    installHandlers();
    stopFirst = true;
}

const std::atomic<int>& interruption() { return caught; }

void endAsInterrupted (int signal)
{
    removeUnfinished();
    // Death by a signal skips the usual flush at exit, so buffered output has to go out first.
    std::fflush (stdout);
    std::fflush (stderr);
    ::signal (signal, SIG_DFL);
    ::raise (signal);
    // Reached only if raise() returns without ending the process; SIGINT then gives 130, the
    // shell's convention.
    std::_Exit (128 + signal);
}

int removeStaleParts (const juce::File& folder, bool recursive)
{
    if (! folder.isDirectory())
        return 0;
    int removed = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, recursive, ".*.part", juce::File::findFiles,
                                                            juce::File::FollowSymlinks::no))
    {
        // ".<target name>.<process id>-<serial>.part", as Staged names them.
        const auto name = entry.getFile().getFileName();
        // Dropping ".part" from ".mix.wav.4211-0.part" leaves ".mix.wav.4211-0", which yields
        // process 4211 and serial 0.
        const auto stem = name.dropLastCharacters (5);
        const auto process = stem.fromLastOccurrenceOf (".", false, false);
        const auto id = process.upToFirstOccurrenceOf ("-", false, false);
        const auto serial = process.fromFirstOccurrenceOf ("-", false, false);
        // A last dot at index 0 or 1 leaves no room for a target name. Nine digits at most keep
        // the id within an int.
        if (! name.startsWithChar ('.') || stem.lastIndexOfChar ('.') <= 1 || id.isEmpty() || serial.isEmpty()
            || ! id.containsOnly ("0123456789") || ! serial.containsOnly ("0123456789") || id.length() > 9)
            continue;
        const auto pid = (pid_t) id.getIntValue();
        // Signal 0 delivers nothing and only tests for the process. Just ESRCH proves it gone;
        // EPERM, for one, means it exists under another user.
        if (pid <= 0 || pid == ::getpid() || ::kill (pid, 0) == 0 || errno != ESRCH)
            continue; // its run is still going (or is not ours to judge)
        if (::unlink (entry.getFile().getFullPathName().toRawUTF8()) == 0)
            ++removed;
    }
    return removed;
}

Staged::Staged (const juce::File& target) : destination (target)
{
    // Staging in the target's own folder keeps both names on one file system, which rename()
    // requires.
    const auto folder = target.getParentDirectory();
    for (int attempt = 0;; ++attempt)
    {
        // Unique within the process by the counter, between processes by the id.
        static std::atomic<unsigned> serial { 0 };
        temporary = folder.getChildFile ("." + target.getFileName() + "." + juce::String ((int) ::getpid()) + "-"
                                         + juce::String (serial++) + ".part");
        // O_EXCL refuses a name that already exists, so no other file is overwritten; the loop
        // then tries the next serial.
        const int fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            ::close (fd);
            // Must be set before watch() and never changed afterwards, because the slot points
            // into this string.
            name = temporary.getFullPathName().toStdString();
            watch (name.c_str());
            return;
        }
        if (errno != EEXIST || attempt > 100)
            throw Failure ("cannot write " + path (target) + ": " + reason (errno));
    }
}

Staged::~Staged()
{
    // Deletes before unwatch(), so an interrupt between the two still finds the name listed.
    if (! committed)
        ::unlink (name.c_str());
    unwatch (name.c_str());
}

void Staged::commit()
{
    // rename() replaces the target in one step: a reader sees the old file or the new one.
    if (::rename (temporary.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
        throw Failure ("cannot write " + path (destination) + ": " + reason (errno));
    // Set only after the rename succeeds; if commit() throws, the destructor still deletes the
    // temporary file.
    committed = true;
    unwatch (name.c_str());
}
}
