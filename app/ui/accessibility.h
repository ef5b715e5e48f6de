#pragma once

#include <QAccessible>
#include <QPointer>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QTimer;

// What screen readers (through AT-SPI) and keyboard users get from the window:
// presentation-only widgets kept out of the accessible tree, buttons drawn from
// their own labels exposed as one named button, a polite live region for
// announcements, and a focus ring that our style sheets would otherwise hide.
namespace KivoAccessibility {

// Registers the app's accessible interfaces with Qt. Safe to call repeatedly.
void install();

// Keeps `widget` and everything inside it away from screen readers. It takes
// effect in parents that filter their children: windows and panels marked with
// filterChildren(), and our own widget classes.
void hideFromReader(QWidget* widget);
bool isHiddenFromReader(const QWidget* widget);

// Makes `panel` (a plain QWidget or QFrame) leave out children hidden from the reader.
void filterChildren(QWidget* panel);

// Exposes `button`, whose text and symbols sit in child labels, as one push
// button called `name` with no children.
void makeLeafButton(QAbstractButton* button, const QString& name);

// Overrides the role a widget of ours reports (an image, a label, a notification).
void setRole(QWidget* widget, QAccessible::Role role);

// `text` as it should be spoken: emoji and other pictographs dropped, blanks trimmed.
QString spokenText(const QString& text);

// Widgets of `root` that Tab stops at, in the order Tab visits them from `root`'s
// first stop (visible, enabled, accepting Tab).
QList<QWidget*> focusChain(QWidget* root);

}  // namespace KivoAccessibility

// A live region: an announcement puts its text in the accessible name of a
// notification and, built with Qt 6.8 or later, sends it as Qt's polite
// announcement event; with older Qt it shows the notification anew, which
// screen readers speak politely (AT-SPI "showing" on a notification). Draws
// nothing and takes no input.
// Texts that follow each other within the settle delay are said as one, the
// last: a reader fetches the name after the event, so a burst would otherwise
// be heard as the last text several times.
class KivoAnnouncer : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSettleMs = 250;

    explicit KivoAnnouncer(QWidget* parent);

    void announce(const QString& text);
    const QString& lastAnnouncement() const { return last_; }
    // 0 presents every text at once (tests).
    void setSettleDelay(int ms) { settleMs_ = ms; }

  signals:
    // A text was presented to screen readers.
    void announced(const QString& text);

  private:
    void present();

    QString last_;
    QString pending_;
    int settleMs_ = kSettleMs;
    QTimer* settle_ = nullptr;
};

// An outline around the widget with keyboard focus, drawn over `window` while
// the keyboard is in use (a mouse click hides it until the next key press).
// `window` may name, through setFocusRingTarget(), a larger widget to outline.
class KivoFocusRing : public QWidget {
    Q_OBJECT
  public:
    explicit KivoFocusRing(QWidget* window);

    // Outline `outline` instead of `focusable` when `focusable` has focus.
    static void setFocusRingTarget(QWidget* focusable, QWidget* outline);

    // The widget outlined now, or nullptr.
    QWidget* outlined() const { return isVisible() ? target_.data() : nullptr; }
    QRect ringRect() const { return ring_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void follow(QWidget* focused);
    void place();

    QPointer<QWidget> target_;
    QRect ring_;
};
