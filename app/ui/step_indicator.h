#pragma once

#include <QWidget>

#include "model/pair_stage.h"

// The row of three steps ("準備", "Bluetooth", "完了") above the card.
class KivoStepIndicator : public QWidget {
    Q_OBJECT
  public:
    enum class State { pending, current, done };

    // Step n (1...3) for a stage: done below the stage's step and for every
    // step once the run has finished, current at the stage's step, else pending.
    static State stateFor(int n, const PairStage& stage);
    // What a screen reader says: "手順 2/3: Bluetooth", and each step's state.
    static QString spokenSummary(const PairStage& stage);
    static QString spokenDetail(const PairStage& stage);
    // The colour of a step's label.
    static QColor labelColor(State state);

    explicit KivoStepIndicator(QWidget* parent = nullptr);

    void setStage(const PairStage& stage);
    State state(int n) const { return stateFor(n, stage_); }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    PairStage stage_;
};
