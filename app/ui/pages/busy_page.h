#pragma once

#include "model/pair_stage.h"
#include "ui/pages/stage_page.h"

// Authenticating and submitting: what the helper is doing, a running bar and
// cancel.
class KivoBusyPage : public KivoStagePage {
    Q_OBJECT
  public:
    KivoBusyPage(PairStage::Kind kind, const PairModel& model, QWidget* parent = nullptr);
};
