#pragma once

#include <optional>

namespace merxel {

// What one look at an account's browser found.
enum class Look {
  Healthy,  // a backend page, and the platform's home answers from inside it
  Dropped,  // on the sign-in page, or the platform sends its home address there
  Silent,   // the browser of the account runs but does not answer
  Unknown,  // not running, not ours, switching, or the look failed part-way: nothing to judge
};

// How looks become changes: a change needs two looks in a row that agree, so a page caught
// once mid-navigation or mid-restart raises nothing. An unknown look neither counts nor resets.
class HealthTally {
 public:
  // The look's verdict, once two in a row agree and it differs from the last one reported.
  std::optional<Look> add(Look look);

 private:
  Look last_ = Look::Unknown;
  int streak_ = 0;
  Look reported_ = Look::Healthy;
};

}  // namespace merxel
