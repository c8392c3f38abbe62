#include "browser/health_tally.hpp"

namespace merxel {

std::optional<Look> HealthTally::add(Look look) {
  if (look == Look::Unknown) return std::nullopt;
  if (look == last_) {
    ++streak_;
  } else {
    last_ = look;
    streak_ = 1;
  }
  if (streak_ < 2 || look == reported_) return std::nullopt;
  reported_ = look;
  return look;
}

}  // namespace merxel
