#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/app_error.hpp"
#include "common/json.hpp"

namespace merxel {

// What the signed-in page suggests as its shop's name. The user confirms or corrects it; the
// probe never decides.
struct IdentityProbe {
  std::string title;
  std::string url;
  std::vector<std::string> candidates;  // at most six, best first
  std::string source = "dom";
};

Json to_json(const IdentityProbe& probe);

// The probe script (probe.js): one JavaScript expression whose value is the report, a JSON
// text with "title", "url", "candidates" and "hasShopWord".
std::string_view probe_expression();

// Reads an `IdentityProbe` out of a report. The report comes from inside the platform's page,
// so every member may be missing or of another type.
IdentityProbe probe_from_report(const nlohmann::json& report);

// Runs the probe script in the page of the platform host. A first report without a shop word
// is given one more chance after a pause, because backends often fill in the shop's name
// after the page has loaded.
boost::asio::awaitable<Result<IdentityProbe>> probe_identity(std::string host,
                                                             std::optional<std::uint16_t> port);

}  // namespace merxel
