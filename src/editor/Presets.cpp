/*
 * Replays a factory preset's steps through the parameter objects, each in its own host gesture,
 * all inside one history group.
 */
#include "editor/Interface.h"
#include "editor/PresetTable.h"
#include "shell/Plugin.h"

void Interface::preset (int id)
{
    if (id == 0)
        return;

    presets::Step steps[64];
    const int n = presets::steps (id, steps);

    history.beginGroup();
    // Order matters: resets come first, so Kick body's drive goes to default, then 57.
    for (int k = 0; k < n; ++k)
    {
        auto& p = parameter (steps[k].index);
        // Defaults are already normalised; preset values are in the parameter's own units.
        const float normalised = steps[k].toDefault ? p.getDefaultValue() : p.convertTo0to1 (steps[k].value);
        p.beginChangeGesture();
        p.setValueNotifyingHost (normalised);
        p.endChangeGesture();
    }
    history.endGroup();
}
