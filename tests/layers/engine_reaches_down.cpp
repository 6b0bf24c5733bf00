// Compiled as the engine: everything it builds on is in reach, and none of it needs the
// framework.
#include "dsp/Lane.h"
#include "engine/Engine.h"
#include "engine/Ramp.h"
#include "levelmatch/LevelMatch.h"
#include "shell/ParameterReading.h"
#include "shell/ParameterTable.h"

int engineReachesDown() { return params::count; }
