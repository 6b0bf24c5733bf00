// The standalone program's entry point. It is the framework's own, with three additions:
//
// - SIGTERM (a session manager, kill, logging out), SIGINT (Ctrl+C in a terminal) and SIGHUP
//   (the terminal it was started from closing) close the program the way its close button does,
//   with the plug-in's state and the audio setup saved to the settings file, and the program
//   exits with 0. Without it SIGTERM and SIGHUP end the process at once and nothing is saved.
//   The signal handler only writes one byte into a pipe; the message loop watches the pipe's
//   other end and asks the application to quit on the message thread.
// - The window follows the desktop's scale (DesktopScale.h).
// - While there is no running audio device, a line in the window's title bar says so and opens
//   the audio settings when clicked (DeviceNotice.h).

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>

#include "shell/standalone/DesktopScale.h"
#include "shell/standalone/DeviceNotice.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// The framework's standalone application (defined by its standalone wrapper).
juce::JUCEApplicationBase* juce_CreateApplication();

namespace
{
int quitPipe[2] { -1, -1 };

void requestQuit (int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write (quitPipe[1], &byte, 1);
    errno = saved;
}

void quitWhenSignalled (int fd)
{
    char bytes[16];
    while (::read (fd, bytes, sizeof (bytes)) > 0)
    {}
    // What the desktop's own quit request does: the plug-in's state is saved, open dialogs are
    // dismissed, then the application quits and saves its settings on the way out.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

// Called by the framework on the message thread once its message loop exists (it installs its
// own SIGINT handler there, which quits without saving; this one replaces it).
juce::JUCEApplicationBase* createApplication()
{
    if (::pipe2 (quitPipe, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        juce::LinuxEventLoop::registerFdCallback (quitPipe[0], quitWhenSignalled);

        struct sigaction action
        {};
        action.sa_handler = requestQuit;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction (SIGTERM, &action, nullptr);
        sigaction (SIGINT, &action, nullptr);
        sigaction (SIGHUP, &action, nullptr);
    }
    // Before the application makes its window, so the window opens at the desktop's scale.
    followDesktopScale();
    // The window exists once the application has been initialised, which the message loop's
    // first round follows.
    juce::MessageManager::callAsync (DeviceNotice::attach);
    return juce_CreateApplication();
}
} // namespace

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
