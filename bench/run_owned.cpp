// Runs a program as an owned benchmark (bench/owned.hpp), for the benchmarks that are scripts:
// they start themselves again through it.
//
//   run_owned <bound s> <smoke bound s> <program> [arguments…]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "owned.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || std::atoi(argv[1]) <= 0 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: run_owned <bound s> <smoke bound s> <program> [arguments...]\n");
    return 2;
  }
  merxel::bench::own_descendants(std::chrono::seconds(std::atoi(argv[1])),
                                 std::chrono::seconds(std::atoi(argv[2])));
  // The script knows from this that it runs owned and does not start itself again.
  ::setenv("MERXEL_BENCH_OWNED", "1", 1);
  ::execvp(argv[3], argv + 3);
  std::perror(argv[3]);
  return 127;
}
