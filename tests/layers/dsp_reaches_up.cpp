// Compiled as the dsp layer: the level matcher sits above it and must be out of its reach.
#include "levelmatch/LevelMatch.h"
