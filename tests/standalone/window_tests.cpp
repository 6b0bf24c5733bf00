// The standalone program's window as a desktop shows it: its size at the desktop's scale
// (Xft.dpi), and the title-bar line that says there is no running audio device. Each run gets an
// X server of its own (Xvfb, large enough for a window at twice the size), so the resources set
// here reach no other test, and the program a private HOME with fresh settings.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using namespace std::chrono_literals;

// A child process started with execvp, ended by its pid (SIGTERM, then SIGKILL).
struct Child
{
    pid_t pid = -1;

    Child (std::vector<std::string> argv, const std::vector<std::string>& environment, int keepFd = -1)
    {
        pid = fork();
        if (pid == 0)
        {
            for (const auto& e : environment)
                putenv (strdup (e.c_str()));
            const int null = ::open ("/dev/null", O_WRONLY);
            if (null >= 0)
            {
                dup2 (null, 1);
                dup2 (null, 2);
            }
            for (int fd = 3; fd < 256; ++fd)
                if (fd != keepFd)
                    ::close (fd);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back (a.data());
            args.push_back (nullptr);
            execvp (args[0], args.data());
            _exit (127);
        }
    }
    ~Child() { stop(); }
    Child (const Child&) = delete;
    Child& operator= (const Child&) = delete;

    // Ends the child: SIGTERM, up to 10 s, then SIGKILL. Returns its exit status (-1: killed).
    int stop()
    {
        if (pid <= 0)
            return -1;
        kill (pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i)
        {
            if (waitpid (pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            }
            std::this_thread::sleep_for (100ms);
        }
        kill (pid, SIGKILL);
        waitpid (pid, &status, 0);
        pid = -1;
        return -1;
    }
};

// A private X server and a connection to it.
struct PrivateX
{
    std::unique_ptr<Child> server;
    std::string name;
    Display* display = nullptr;

    // Xvfb picks its own display number; on a loaded machine with several starting at once a
    // start can fail, so it is tried a few times.
    PrivateX()
    {
        for (int attempt = 0; attempt < 4 && display == nullptr; ++attempt)
            start();
    }

    void start()
    {
        server.reset();
        int fds[2];
        if (pipe (fds) != 0)
            return;
        server = std::make_unique<Child> (std::vector<std::string> { "Xvfb", "-displayfd", std::to_string (fds[1]),
                                                                     "-screen", "0", "2560x1600x24", "-nolisten", "tcp",
                                                                     "-noreset" },
                                          std::vector<std::string> {}, fds[1]);
        ::close (fds[1]);
        char number[16] {};
        const auto got = ::read (fds[0], number, sizeof (number) - 1);
        ::close (fds[0]);
        if (got <= 0)
            return;
        name = ":" + std::to_string (std::atoi (number));
        display = XOpenDisplay (name.c_str());
    }
    ~PrivateX()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    // Sets the root window's X resources (what `xrdb` does), or removes them when empty.
    void resources (const std::string& text)
    {
        const Atom property = XInternAtom (display, "RESOURCE_MANAGER", False);
        const Window root = DefaultRootWindow (display);
        if (text.empty())
            XDeleteProperty (display, root, property);
        else
            XChangeProperty (display, root, property, XA_STRING, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (text.data()), (int) text.size());
        XSync (display, False);
    }

    // The top-level window named `title`, or 0.
    Window find (const char* title)
    {
        Window rootReturn, parent, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree (display, DefaultRootWindow (display), &rootReturn, &parent, &children, &count) != 0)
        {
            for (unsigned int i = 0; i < count && found == 0; ++i)
            {
                // The framework writes WM_NAME as UTF-8 text, which XFetchName does not return.
                XTextProperty text {};
                if (XGetWMName (display, children[i], &text) != 0 && text.value != nullptr)
                {
                    XWindowAttributes a {};
                    const std::string windowName (reinterpret_cast<const char*> (text.value), text.nitems);
                    if (windowName == title && XGetWindowAttributes (display, children[i], &a) != 0
                        && a.map_state == IsViewable)
                        found = children[i];
                    XFree (text.value);
                }
            }
            if (children != nullptr)
                XFree (children);
        }
        return found;
    }
};

// The standalone with a private HOME, settings from `settingsMode` (scripts/standalone-settings.sh;
// empty: none) and an ALSA that finds no devices, unless JACK is chosen and running.
struct Program
{
    fs::path home;
    std::unique_ptr<Child> child;

    Program (const std::string& display, const std::string& jackServer, bool withJackSettings)
    {
        char name[] = "/tmp/halvrin-standalone-XXXXXX";
        home = mkdtemp (name);
        if (withJackSettings)
        {
            const auto command =
                "bash " HALVRIN_SOURCE_DIR "/scripts/standalone-settings.sh " + home.string() + " >/dev/null";
            if (std::system (command.c_str()) != 0)
                ADD_FAILURE() << "could not write the settings";
        }
        child = std::make_unique<Child> (
            std::vector<std::string> { HALVRIN_STANDALONE_PATH },
            std::vector<std::string> { "HOME=" + home.string(), "DISPLAY=" + display, "ALSA_CONFIG_PATH=/dev/null",
                                       "JACK_DEFAULT_SERVER=" + jackServer, "JACK_NO_START_SERVER=1",
                                       "JACK_NO_AUDIO_RESERVATION=1", "ASAN_OPTIONS=detect_leaks=0" });
    }
    ~Program()
    {
        child.reset();
        fs::remove_all (home);
    }
};

// Waits for the window and for its size to settle; returns its width and height (0 when none).
std::pair<int, int> settledSize (PrivateX& x, Window& window)
{
    std::pair<int, int> last { 0, 0 };
    int steady = 0;
    for (int i = 0; i < 200 && steady < 5; ++i)
    {
        std::this_thread::sleep_for (100ms);
        window = x.find ("Halvrin");
        XWindowAttributes a {};
        if (window == 0 || XGetWindowAttributes (x.display, window, &a) == 0)
            continue;
        const std::pair<int, int> now { a.width, a.height };
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return steady >= 5 ? last : std::pair<int, int> { 0, 0 };
}

// Pixels of the notice's amber in the title bar, right of the Options button (window pixels,
// scaled by `scale`).
int amberPixels (PrivateX& x, Window window, double scale)
{
    const int left = (int) (76 * scale), width = (int) (280 * scale), height = (int) (24 * scale);
    XImage* image = XGetImage (x.display, window, left, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return -1;
    int count = 0;
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px)
        {
            const auto p = XGetPixel (image, px, py);
            const int r = (int) ((p >> 16) & 0xff), g = (int) ((p >> 8) & 0xff), b = (int) (p & 0xff);
            // 0xffb347 and its blends towards the dark title bar keep red well above blue.
            if (r > 150 && r > g && g > b + 40)
                ++count;
        }
    XDestroyImage (image);
    return count;
}
} // namespace

// At Xft.dpi 192 the window is twice its 96-dpi size in pixels, the same physical size; without
// the resource, or at 96, it is the 96-dpi size.
TEST (StandaloneWindow, FollowsTheDesktopsScale)
{
    PrivateX x;
    ASSERT_NE (x.display, nullptr) << "no private X server (Xvfb)";

    struct Case
    {
        const char* resources;
        double scale;
    };
    // clang-format off
    const Case cases[] = {
        { "", 1.0 },
        { "Xft.dpi:\t96\n", 1.0 },
        { "Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0 },
        { "Xft.dpi:\t144\n", 1.5 },
    };
    // clang-format on
    std::pair<int, int> base { 0, 0 };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.resources);
        x.resources (c.resources);
        Program program (x.name, "halvrin-none-" + std::to_string (getpid()), false);
        Window window = 0;
        const auto size = settledSize (x, window);
        ASSERT_GT (size.first, 0) << "no window appeared";
        if (c.scale == 1.0 && base.first == 0)
            base = size;
        EXPECT_NEAR (size.first, base.first * c.scale, 2.0);
        EXPECT_NEAR (size.second, base.second * c.scale, 2.0);
        EXPECT_EQ (program.child->stop(), 0);
    }
    // The editor is 960 x 564 at 96 dpi; the window adds its title bar and the framework's line
    // about the muted input.
    EXPECT_GE (base.first, 960);
    EXPECT_GE (base.second, 564);
}

// With no audio device the title bar says so; with a running one (JACK on its dummy driver) it
// does not. Both at the desktop scales the notice is drawn at.
TEST (StandaloneWindow, SaysWhenThereIsNoAudioDevice)
{
    PrivateX x;
    ASSERT_NE (x.display, nullptr) << "no private X server (Xvfb)";

    const auto server = "halvrin-notice-" + std::to_string (getpid());
    for (const double scale : { 1.0, 2.0 })
    {
        SCOPED_TRACE (scale);
        x.resources (scale == 2.0 ? "Xft.dpi:\t192\n" : "");
        {
            Program program (x.name, server, false);
            Window window = 0;
            ASSERT_GT (settledSize (x, window).first, 0);
            std::this_thread::sleep_for (1200ms); // the notice checks the device twice a second
            EXPECT_GT (amberPixels (x, window, scale), 100 * scale * scale);
        }
        {
            Child jack ({ "jackd", "-r", "-n", server, "-d", "dummy", "-r", "48000", "-p", "512" }, {});
            bool up = false;
            for (int i = 0; i < 100 && ! up; ++i)
            {
                std::this_thread::sleep_for (100ms);
                up = std::system (
                         ("JACK_DEFAULT_SERVER=" + server + " JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1").c_str())
                    == 0;
            }
            ASSERT_TRUE (up) << "the JACK server did not start";
            Program program (x.name, server, true);
            Window window = 0;
            ASSERT_GT (settledSize (x, window).first, 0);
            std::this_thread::sleep_for (1200ms);
            EXPECT_EQ (amberPixels (x, window, scale), 0);
            program.child->stop();
        }
    }
}
