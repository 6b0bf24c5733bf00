#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// CTest runs tests side by side, and every test of a run shares one X server. Tests that put
// windows on the screen would then cover one another: a grab reads another test's pixels, and
// an uncovered window is sent exposures that make it repaint when it should be idle. Each such
// test holds this lock, named after its display, while its windows are up, so they take turns.
// (tests/standalone/jack_standalone.sh takes the same file with flock.)
struct DisplayLock
{
    int fd = -1;

    DisplayLock()
    {
        std::string name = "/tmp/halvrin-display";
        const char* display = std::getenv ("DISPLAY");
        for (const char* c = display != nullptr ? display : ""; *c != 0; ++c)
            name += (*c == ':' || *c == '/') ? '_' : *c;
        name += ".lock";
        fd = ::open (name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::flock (fd, LOCK_EX);
    }

    ~DisplayLock()
    {
        if (fd >= 0)
        {
            ::flock (fd, LOCK_UN);
            ::close (fd);
        }
    }

    DisplayLock (const DisplayLock&) = delete;
    DisplayLock& operator= (const DisplayLock&) = delete;
};
