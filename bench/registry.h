// Each benchmark file registers its cases; main runs them.
#pragma once

namespace verinel::bench {

void registerModuleBenchmarks();  // the built library on generated material, and the steady-tone series
void registerStageBenchmarks();   // single stages of the module's source compiled into this binary
void registerMemoryBenchmarks();  // heap bytes an instance owns after prepare

// Passes over the material per whole-module case: VERINEL_BENCH_PASSES if set to 1..50, else 5.
int passesPerCase();

}  // namespace verinel::bench
