/*
 * Starts the identity service as a child process, lets it bind a port of its own choice and learns
 * the resulting address from a line it prints. Sign-in codes come back through the outbox file, so
 * the running service is observed through its two files in the temp directory.
 */
#include "support/auth_identity_dev.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace merxel::test {

using namespace std::chrono_literals;

std::filesystem::path IdentityDev::binary() {
#ifdef MERXEL_IDENTITY_DEV_BIN
  return MERXEL_IDENTITY_DEV_BIN;
#else
  throw std::runtime_error("this test build does not know where merxel-identity-dev is");
#endif
}

IdentityDev::IdentityDev(Options options) {
  std::vector<std::string> args = {binary().string(), "--listen", "127.0.0.1:0", "--outbox",
                                   outbox().string()};
  if (options.access_ttl) {
    args.insert(args.end(), {"--access-ttl", std::to_string(options.access_ttl->count())});
  }
  if (options.refresh_ttl) {
    args.insert(args.end(), {"--refresh-ttl", std::to_string(options.refresh_ttl->count())});
  }
  program_ = std::make_unique<BackgroundProgram>(args, output());
  auto url = program_->wait_for_line("IDENTITY_URL=", 10s);
  if (!url) throw std::runtime_error("merxel-identity-dev did not start: " + program_->output());
  url_ = *url;
}

// Rereads the whole outbox on each call, and later matches overwrite earlier ones. Parsing is told
// not to throw, so a line that is not valid JSON yields no object and is skipped.
std::string IdentityDev::latest_code(const std::string& email) const {
  std::ifstream in(outbox());
  std::string line, code;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("to", "") == email) code = j.value("code", "");
  }
  return code;
}

}  // namespace merxel::test
