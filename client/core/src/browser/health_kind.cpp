#include "browser/health_kind.hpp"

#include "browser/pages.hpp"

namespace merxel {

namespace {

constexpr NameTable<HealthKind, 9> kNotes{{{HealthKind::Dropped, kSessionDroppedNote},
                                           {HealthKind::Silent, kPortSilentNote},
                                           {HealthKind::Back, kSessionBackNote},
                                           {HealthKind::AnswersAgain, kAnswersAgainNote},
                                           {HealthKind::ExitDown, kExitDownNote},
                                           {HealthKind::ExitBack, kExitBackNote},
                                           {HealthKind::ExitChanged, kExitChangedNote},
                                           {HealthKind::DialogWaiting, kDialogWaitingNote},
                                           {HealthKind::DialogGone, kDialogGoneNote}}};

}  // namespace

bool is_recovery(HealthKind kind) {
  return kind == HealthKind::Back || kind == HealthKind::AnswersAgain ||
         kind == HealthKind::ExitBack || kind == HealthKind::DialogGone;
}

std::string_view health_note(HealthKind kind) {
  return text_of(kNotes, kind);
}

}  // namespace merxel
