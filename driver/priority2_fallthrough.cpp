// Routes 59049 generated words through routers built with pairs of the four
// priority levels, checks every result bin exactly and prints a report.
// Exits with status 0 when every test passed and 1 when any failed.

#include "fallthrough.hpp"

int main() { return run_report(createinputstring) ? 0 : 1; }
