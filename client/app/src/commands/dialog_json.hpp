#pragma once

#include <vector>

#include "browser/page_dialogs.hpp"
#include "common/json.hpp"

namespace merxel {

// {"tabId", "type", "message"}: a waiting dialog as a command's answer shows it.
Json to_json(const PageDialog& dialog);
// The dialogs a stop or a switch dismissed first, as its answer's "dismissedDialogs".
Json to_json(const std::vector<PageDialog>& dialogs);

}  // namespace merxel
