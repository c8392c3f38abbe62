#pragma once

namespace merxel {

// Opens the Merxel window and runs its loop until the window is closed. Only in builds with
// the desktop window.
int run_window();

}  // namespace merxel
