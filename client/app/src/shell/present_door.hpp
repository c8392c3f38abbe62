#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/app_error.hpp"

namespace merxel {

// The door's socket, in the data directory.
inline constexpr const char* kPresentDoorFile = "window.sock";

// The running window's door for later starts on its data directory: a unix socket there. A
// start that finds the directory held knocks; the window comes to the front and answers, and
// the knocking start ends. Only the window listens, so a knock on a directory held by serve
// mode finds no one.
class PresentDoor {
 public:
  // Listens on `socket` on the GTK main loop, replacing what an ended window left there (the
  // caller holds the directory). `present` runs on the main loop for each knock of this user.
  static Result<std::unique_ptr<PresentDoor>> open(const std::filesystem::path& socket,
                                                   std::function<void()> present);
  ~PresentDoor();
  PresentDoor(const PresentDoor&) = delete;
  PresentDoor& operator=(const PresentDoor&) = delete;

  struct Impl;

 private:
  explicit PresentDoor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the window listening on `socket` to come to the front; succeeds once it has. Fails
// when nobody listens there or no answer comes within a few seconds.
Status knock_present_door(const std::filesystem::path& socket);

}  // namespace merxel
