#pragma once

#include <QFont>

#include "ui/pages/stage_page.h"

// The cloud run is done: the browser takes over, the window may close.
class KivoConnectedPage : public KivoStagePage {
    Q_OBJECT
  public:
    // textFont: the card's body type.
    explicit KivoConnectedPage(const QFont& textFont, QWidget* parent = nullptr);
};
