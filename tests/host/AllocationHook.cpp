// The same counting hook as the unit tests, for the host-level tests.
#include "../unit/AllocationHook.cpp"
