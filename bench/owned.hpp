#pragma once
// Every benchmark owns what it starts. A benchmark that fails half-way, crashes or is asked to
// end can leave `merxel serve` and browsers behind (browsers start in sessions of their own,
// outside any process group); those hold the output pipe of whoever reads the benchmark, and
// bench/run then waits for good.
#include <chrono>

namespace merxel::bench {

// Whether this is a smoke run (MERXEL_BENCH_SMOKE=1): the smallest workload, only to show that
// the benchmark runs and prints its rows.
bool smoke();

// Call first in main, before any thread starts. The process becomes a child subreaper and
// forks: the child returns and runs the benchmark with TMPDIR set to a fresh scratch directory,
// so every data directory and profile it makes is named under it; the parent waits, at most
// `bound` (`smoke_bound` in a smoke run) or until it is asked to end (SIGTERM, SIGINT,
// SIGHUP), then ends every descendant and every process naming the scratch directory, reaps
// them, removes the directory and exits with the benchmark's status (124 past the bound,
// 128 + the signal when asked to end or when the benchmark died of one).
void own_descendants(std::chrono::seconds bound, std::chrono::seconds smoke_bound);

}  // namespace merxel::bench
