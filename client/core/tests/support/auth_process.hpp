#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace merxel::test {

struct RunOptions {
  // Variables to set, or to remove (nothing), on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Fed to standard input, which then ends.
  std::string input;
};

// Runs `argv` (argv[0] searched on PATH) without a shell, standard output and error sent to
// `output`; waits up to `limit` for it to exit and returns its exit status (-1 when it had to
// be killed). The process is always reaped.
int run_and_wait(const std::vector<std::string>& argv, const std::filesystem::path& output,
                 std::chrono::milliseconds limit, const RunOptions& options = {});

// A program that keeps running (a service), its standard output and error in `output`.
// Destruction stops it (SIGTERM, then SIGKILL after 5 s) and reaps it.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, std::filesystem::path output,
                    const RunOptions& options = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The rest of the first output line that starts with `prefix`, waiting up to `bound`;
  // nothing when it did not appear.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds bound) const;
  std::string output() const;
  pid_t pid() const { return pid_; }
  // Stops the program now (SIGTERM, then SIGKILL once `grace` has passed); returns its exit
  // status (-1 when killed or stopped by a signal).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

}  // namespace merxel::test
