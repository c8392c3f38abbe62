#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace merxel {

// What the kernel counts for one process's memory: resident bytes, and the proportional share
// (pages shared with other processes split between them), which adds up across processes.
struct ProcessMemory {
  std::uint64_t rss_bytes = 0;
  std::uint64_t pss_bytes = 0;
};

// CPU time the process has used (user + system, its own threads, not its ended children) and
// how long ago it started, both in seconds.
struct ProcessTimes {
  double cpu_seconds = 0;
  double age_seconds = 0;
};

// "Rss:" and "Pss:" of a smaps_rollup text (kB lines); nothing when either is missing.
std::optional<ProcessMemory> parse_smaps_rollup(std::string_view text);

// utime + stime and the start time of a /proc/<pid>/stat line, turned into seconds with the
// clock's ticks per second; `uptime_seconds` is the machine's uptime when it was read. The
// command name in parentheses may hold blanks and ')': fields are counted after the last ')'.
std::optional<ProcessTimes> parse_stat_times(std::string_view stat, long ticks_per_second,
                                             double uptime_seconds);

// The same read from /proc; nothing for a process that is gone or not readable (another
// user's smaps_rollup is not).
std::optional<ProcessMemory> process_memory(std::uint32_t pid);
std::optional<ProcessTimes> process_times(std::uint32_t pid);

}  // namespace merxel
