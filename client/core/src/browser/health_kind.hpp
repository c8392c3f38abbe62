#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "common/enum_names.hpp"
#include "common/local_time.hpp"

namespace merxel {

// What changed in an account's health: the platform dropped the session, the browser stopped
// answering, the exit proxy stopped letting traffic out or leaves from another address, or one
// of them is fine again; or a page's question has waited unseen, or has ended. Whoever reacts
// decides on this, never on the note shown with it.
enum class HealthKind {
  Dropped,
  Silent,
  Back,
  AnswersAgain,
  ExitDown,
  ExitBack,
  ExitChanged,
  DialogWaiting,
  DialogGone
};
constexpr auto names_of(HealthKind) {
  return NameTable<HealthKind, 9>{{{HealthKind::Dropped, "dropped"},
                                   {HealthKind::Silent, "silent"},
                                   {HealthKind::Back, "back"},
                                   {HealthKind::AnswersAgain, "answers_again"},
                                   {HealthKind::ExitDown, "exit_down"},
                                   {HealthKind::ExitBack, "exit_back"},
                                   {HealthKind::ExitChanged, "exit_changed"},
                                   {HealthKind::DialogWaiting, "dialog_waiting"},
                                   {HealthKind::DialogGone, "dialog_gone"}}};
}
// The ones that end what an earlier change reported.
bool is_recovery(HealthKind kind);

// Notes of the changes, as the user reads them.
inline constexpr const char* kSessionDroppedNote = "平台已退出登录，需重新登录";
inline constexpr const char* kSessionBackNote = "已恢复登录";
inline constexpr const char* kAnswersAgainNote = "浏览器已恢复响应";
inline constexpr const char* kExitDownNote = "出口代理不通";
inline constexpr const char* kExitBackNote = "出口代理已恢复";
inline constexpr const char* kExitChangedNote = "出口地址变了，平台会看到这个店铺从新的地点登录";
// Followed by the question itself.
inline constexpr const char* kDialogWaitingNote = "页面有对话框等待回应：";
inline constexpr const char* kDialogGoneNote = "页面的对话框已结束";
std::string_view health_note(HealthKind kind);

// A change in an account's sign-in health the user must hear of once.
struct HealthChange {
  std::int64_t account_id = 0;
  HealthKind kind = HealthKind::Dropped;
  // `is_recovery(kind)`, decided here once: it ends what an earlier change reported, and is
  // worth no desktop notice.
  bool recovery = false;
  AccountState state = AccountState::NeedLogin;  // the account's state after the change
  std::string note;  // `health_note(kind)`, for an exit followed by what was found
  SystemTime at;
  // An exit's address now (exit back, exit changed) and before (exit changed); empty otherwise.
  std::string exit_address;
  std::string previous_exit_address;
  // The name the user knows the account by: its primary shop's, else the account's label.
  std::string shop_name;
};

}  // namespace merxel
