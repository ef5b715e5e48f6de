#pragma once

#include <QFont>
#include <QString>

#include "ui/pages/stage_page.h"

// A run failed: the fixed advice for it and a way back to the start.
class KivoFailedPage : public KivoStagePage {
    Q_OBJECT
  public:
    // textFont: the card's body type. A failed cloud run still names its backend.
    KivoFailedPage(const QString& message, const PairModel& model, const QFont& textFont,
                   QWidget* parent = nullptr);
};
