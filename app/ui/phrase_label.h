#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

// Where Japanese text may wrap. Qt breaks it between any two characters, which
// leaves words cut ("再ダ|ウンロード") and short tails ("…てくだ|さい"). The app's
// own sentences are listed here with the points where a break reads well
// (between phrases); any other text may break at spaces and after or before
// punctuation only.
namespace KivoPhrases {

// The text cut at its break points; the pieces joined give the text back.
QStringList pieces(const QString& text);
// Whether the text is one of the listed sentences.
bool isListed(const QString& text);
// Every listed sentence.
QStringList listedTexts();

}  // namespace KivoPhrases

// A word-wrapping label that breaks its lines only between phrases, and
// balances them: a text on n lines is set at the narrowest width that still
// takes n lines, so the last line is no short tail. text() stays the plain
// text; without word wrap it is an ordinary QLabel.
class KivoPhraseLabel : public QLabel {
    Q_OBJECT
  public:
    explicit KivoPhraseLabel(const QString& text, QWidget* parent = nullptr);

    // The lines the text is set in for a contents width of `width` pixels.
    QStringList linesFor(int width) const;
    // The lines as drawn now.
    QStringList shownLines() const;

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int textWidth(int widgetWidth) const;
    int extraHeight() const;
    int lineHeight() const;

    mutable QString cachedText_;
    mutable QString cachedFont_;
    mutable int cachedWidth_ = -1;
    mutable QStringList cachedLines_;
};
