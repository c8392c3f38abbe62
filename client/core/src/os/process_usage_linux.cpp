/*
 * Turns /proc text into memory and CPU figures. The functions that take a process id read their
 * files through read_proc_file and hand the text to parsers that touch no file themselves. A file
 * that cannot be read, or a needed figure that does not parse, yields nothing rather than a
 * partial result.
 */
#include "os/process_usage.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "os/process.hpp"

namespace merxel {

namespace {

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The kB figure of the line that starts with `label` ("Rss:"), in bytes.
std::optional<std::uint64_t> kib_line(std::string_view text, std::string_view label) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    // The last line may lack a newline; `at` then becomes size + 1, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(label)) continue;
    auto rest = skip_blanks(line.substr(label.size()));
    std::uint64_t kib = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc()) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessMemory> parse_smaps_rollup(std::string_view text) {
  auto rss = kib_line(text, "Rss:");
  auto pss = kib_line(text, "Pss:");
  if (!rss || !pss) return std::nullopt;
  return ProcessMemory{*rss, *pss};
}

std::optional<ProcessTimes> parse_stat_times(std::string_view stat, long ticks_per_second,
                                             double uptime_seconds) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  // After the name: field 3 (state) onwards; utime and stime are fields 14 and 15, the start
  // time field 22.
  std::string_view rest = stat.substr(close + 1);
  std::uint64_t utime = 0, stime = 0, start = 0;
  // Takes one blank-separated token per round. Fields that are not needed must still be present,
  // because position alone identifies the others: a line that ends before field 22 gives nothing.
  for (int field = 3; field <= 22; ++field) {
    rest = skip_blanks(rest);
    auto end = rest.find(' ');
    auto token = rest.substr(0, end);
    if (token.empty()) return std::nullopt;
    std::uint64_t* target = field == 14   ? &utime
                            : field == 15 ? &stime
                            : field == 22 ? &start
                                          : nullptr;
    if (target) {
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), *target);
      if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // With 100 ticks per second, utime 250 and stime 50 make 3.0 s of CPU time. A start of 5000
  // ticks is 50 s after boot, so an uptime of 80 s gives an age of 30 s; a start past the uptime
  // gives 0, not a negative age.
  const double ticks = static_cast<double>(ticks_per_second);
  const double started = static_cast<double>(start) / ticks;
  return ProcessTimes{.cpu_seconds = static_cast<double>(utime + stime) / ticks,
                      .age_seconds = uptime_seconds > started ? uptime_seconds - started : 0.0};
}

std::optional<ProcessMemory> process_memory(std::uint32_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return std::nullopt;
  return parse_smaps_rollup(*text);
}

std::optional<ProcessTimes> process_times(std::uint32_t pid) {
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto uptime = read_proc_file("/proc/uptime");
  if (!stat || !uptime) return std::nullopt;
  double up = 0;
  // The first number is the seconds since boot. Parsing stops at the blank after it, so `ptr` is
  // not checked against the end here.
  auto [ptr, ec] = std::from_chars(uptime->data(), uptime->data() + uptime->size(), up);
  if (ec != std::errc()) return std::nullopt;
  return parse_stat_times(*stat, ::sysconf(_SC_CLK_TCK), up);
}

}  // namespace merxel
