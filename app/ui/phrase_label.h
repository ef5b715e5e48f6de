#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>
#include <vector>

// Where Japanese text may wrap. Qt breaks it between any two characters, which
// leaves words cut ("再ダ|ウンロード") and short tails ("…てくだ|さい"). The app's
// own sentences are listed here with the points where a break reads well
// (between phrases); any other text may break at spaces and after or before
// punctuation only.
namespace KivoPhrases {

// The text cut at its break points; the pieces joined give the text back. A
// listed sentence that holds a name (the device the phone looks for) keeps
// the name in one piece.
QStringList pieces(const QString& text);
// Whether the text is one of the listed sentences, a named one with any name.
bool isListed(const QString& text);
// Every listed sentence, the named ones with the default device name.
QStringList listedTexts();

}  // namespace KivoPhrases

// A word-wrapping label that breaks its lines only between phrases, and
// balances them: a text on n lines is set at the narrowest width that still
// takes n lines, so the last line is no short tail. text() stays the plain
// text; without word wrap it is an ordinary QLabel. Each phrase is measured
// once for the text and font, and lines at any width are laid out from those
// widths.
class KivoPhraseLabel : public QLabel {
    Q_OBJECT
  public:
    explicit KivoPhraseLabel(const QString& text, QWidget* parent = nullptr);

    // The lines the text is set in for a contents width of `width` pixels.
    QStringList linesFor(int width) const;
    // The lines as drawn now.
    QStringList shownLines() const;

    // A phrase and the room it takes: all of it, and at the end of a line
    // (without its trailing spaces); blank when it is spaces only. Kerning
    // after: what it and the next phrase take together beyond their widths.
    struct MeasuredPiece {
        QString text;
        qreal full = 0;
        qreal trimmed = 0;
        bool blank = false;
        qreal kerningAfter = 0;
    };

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

    // The pieces of each paragraph of the text, measured in the font.
    const std::vector<std::vector<MeasuredPiece>>& measured() const;

    mutable QString measuredText_;
    mutable QString measuredFont_;
    mutable bool measuredValid_ = false;
    mutable std::vector<std::vector<MeasuredPiece>> paragraphs_;
    mutable int cachedWidth_ = -1;
    mutable QStringList cachedLines_;
};
