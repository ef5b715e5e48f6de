#pragma once

#include <QImage>
#include <QWidget>
#include <optional>

#include "model/pair_stage.h"

// The small decorative picture above the window's content: a ground shadow,
// the mascot when one is given, and a badge that tells at a glance whether the
// run has succeeded or failed. Hidden from accessibility.
class KivoPortrait : public QWidget {
    Q_OBJECT
  public:
    enum class Badge { none, success, failure };

    // A green check once the run has finished, an orange mark when it failed.
    static Badge badgeFor(const PairStage& stage);

    explicit KivoPortrait(QWidget* parent = nullptr);

    void setBadge(Badge badge);
    Badge badge() const { return badge_; }

    // Without a picture only the ground shadow and the badge are drawn.
    void setHero(std::optional<QImage> hero);
    bool hasHero() const { return hero_.has_value(); }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QSize stackSize() const;

    Badge badge_ = Badge::none;
    std::optional<QImage> hero_;
};
