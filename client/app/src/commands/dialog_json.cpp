#include "commands/dialog_json.hpp"

#include <nlohmann/json.hpp>

namespace merxel {

Json to_json(const PageDialog& dialog) {
  Json j = Json::object();
  j["tabId"] = dialog.tab_id;
  j["type"] = name_of(dialog.type);
  j["message"] = dialog.message;
  return j;
}

Json to_json(const std::vector<PageDialog>& dialogs) {
  Json list = Json::array();
  for (const auto& dialog : dialogs) list.push_back(to_json(dialog));
  return list;
}

}  // namespace merxel
