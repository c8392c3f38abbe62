#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace merxel::test {

// The real merxel-identity-dev as a child process on a free loopback port. Its output and
// outbox live in a private temp directory; the process is stopped and reaped on destruction.
class IdentityDev {
 public:
  struct Options {
    std::optional<std::chrono::seconds> access_ttl;
    std::optional<std::chrono::seconds> refresh_ttl;
  };

  explicit IdentityDev(Options options = {});
  ~IdentityDev();
  IdentityDev(const IdentityDev&) = delete;
  IdentityDev& operator=(const IdentityDev&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  std::filesystem::path outbox() const { return dir_ / "outbox.jsonl"; }
  std::filesystem::path output() const { return dir_ / "stdout.txt"; }
  // The last code sent to `email` according to the outbox; "" when none was sent.
  std::string latest_code(const std::string& email) const;

  // The executable the build produced.
  static std::filesystem::path binary();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
};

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

}  // namespace merxel::test
