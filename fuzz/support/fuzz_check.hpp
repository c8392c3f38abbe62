#pragma once

#include <cstdio>
#include <cstdlib>

namespace merxel::fuzz {

// A property every input must keep. A broken one is reported like a crash, so libFuzzer keeps
// the input that broke it.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace merxel::fuzz
