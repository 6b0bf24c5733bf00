#pragma once

// Positions of the 23 host parameters. A parameter's position is its index everywhere: for the
// host, in the processor's raw value table, in the editor and in the presets.
namespace params
{
enum Index
{
    amountA,
    lowA,
    highA,
    wetA,
    widthA,
    amountB,
    lowB,
    highB,
    wetB,
    widthB,
    input,
    dry,
    dip,
    output,
    ceiling,
    modeA,
    modeB,
    enableB,
    match,
    clip,
    monitor,
    bypass,
    quality,
    count
};
}
