#include "engine/Engine.h"

void Engine::construct()
{
    delay = 48;
    firstBlock = true;
    highAMoved = highBMoved = false;
}

void Engine::prepare (int n)
{
    if (dryCopy.getNumChannels() != 2 || dryCopy.getNumSamples() != n)
        dryCopy.setSize (2, n, false, false, false);
    for (auto* v : { &ceilingGain, &gainedIn[0], &gainedIn[1], &laneBOut[0], &laneBOut[1], &widthARamp, &widthBRamp })
        v->resize ((size_t) n);
}

void Engine::reset()
{
    firstBlock = true;
    highAMoved = highBMoved = false;
}
