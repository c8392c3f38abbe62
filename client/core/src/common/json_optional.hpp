#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace merxel {

// Optional fields are written as JSON null when absent, never left out.
template <typename T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace merxel
