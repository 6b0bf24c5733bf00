// Compiled as the engine: the processor and its editor sit above it.
#include "shell/Plugin.h"
