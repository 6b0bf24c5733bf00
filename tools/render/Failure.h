#pragma once

#include <stdexcept>
#include <string>

namespace render
{
// Anything that stops a render: main prints the text as one line after "halvrin-render: " and
// exits non-zero. Nothing is written once one of these has been thrown.
struct Failure : std::runtime_error
{
    explicit Failure (const std::string& what) : std::runtime_error (what) {}
};
}
