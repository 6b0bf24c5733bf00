// Compiled as the level matcher: the engine's own code (but for its ramp) sits above it.
#include "engine/Engine.h"
