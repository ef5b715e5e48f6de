/*
 * Breaks label text into lines at phrase boundaries and draws them with lengths kept close to
 * even. A paragraph first becomes pieces, taken from the marked list or, for unlisted text, from
 * punctuation rules. Layout then measures the pieces and fits them to a width. Wrapped height,
 * size hints and painting all get their lines from linesFor(), so the height a layout is told
 * matches what is drawn. Piece widths are kept per text and font, and the lines for the last width
 * asked for. With word wrap off, QLabel does the sizing and painting.
 */
#include "ui/phrase_label.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <cmath>
#include <optional>

#include "model/device_name.h"

namespace KivoPhrases {

namespace {

// "|" marks a break point; nothing else does in these texts (a space inside a
// bracketed setting or command keeps it on one line, and so does a space inside
// a phrase: "bluetooth サービス", "Windows・Android 端末"). "%1" stands for a
// name known only at run time; it stays in its piece.
constexpr const char* kMarked[] = {
    // failure messages of the model
    "リンクまたは|コマンドを|確認できません。|ブラウザから|もう一度|コピーしてください。",
    "KivoTazu |リンクを|確認できません。|URL を|確認して|もう一度|お試しください。",
    "有効な |SDK トークン（kbst_...）が|必要です。",
    "SDK トークンの|形式を|確認してください|（kbst_ で|始まる|文字列です）。",
    "ペアリング用の|プログラムを|開けません。|アプリを|再ダウンロードしてください。",
    "通信環境を|確認し、|ブラウザで|新しい|リンクを|発行してください。",
    "Bluetooth の|状態を|確認し、|もう一度|ペアリングを|お試しください。",
    // recovery advice
    "PC の |Bluetooth を|オンにしてから、|もう一度|お試しください。",
    "Bluetooth を|利用する|権限が|ありません。|bluetooth サービスが|動いているか、|"
    "このユーザーに|利用が|許可されているかを|確認してください。",
    "10分が|経過しました。|もう一度|ペアリングを|開始してください。",
    "ブラウザで |Kivo の |SDK トークンを|設定してから、|もう一度|お試しください。",
    "認証できませんでした。|通信環境を|確認し、|ブラウザで|新しい|リンクを|発行してください。",
    "この PC で |Bluetooth|（アダプターと bluetooth サービス）が|利用できるか|確認し、|"
    "もう一度|お試しください。",
    "通信環境を|確認し、|もう一度|ペアリングを|開始してください。",
    // the window
    "Kivo Pair",
    "Kivo とつなぐ",
    "認証を|確認中…",
    "Bluetooth を|準備中…",
    "スマホの |Kivo アプリで|操作しよう",
    "島に|接続中…",
    "🎉 接続完了！",
    "🎉 ペアリング完了！",
    "接続できませんでした",
    "SDK |トークン（kbst_…）を|発行して、|下に|貼り付けてください",
    "kbst_ で|始まる |SDK トークンを|確認してください",
    "Kivo アプリを|開き、|左上の「＝」→ |⚙「設定」",
    "「デバイス」→ |右上の「＋」→ |%1 を|選ぶ",
    "Wi-Fi 画面で |Use current connection を|タップ",
    "スマホ（iPhone / Android）の|公式 Kivo アプリ",
    "初回のみ|「デベロッパーモード」→|「コミュニティデバイスを許可」をオン",
    "パスワード不要・|そのまま|進むと|接続完了",
    "ブラウザ画面が|自動で|切り替わります。",
    "① iPhone の |KivoTazu アプリに|戻る",
    "②「QRコードをスキャン」で|このQRを|読み取る",
    // the help sheet
    "PC ＋ スマホが|すぐ切れるときの|直し方",
    "以前の|ペアリング情報が|片方の|端末にだけ|残っていると、|接続して|すぐに|切れることが|"
    "あります|（通常の|環境なら|そのまま|一発で|繋がります）。",
    "1. Bluetooth の|古い登録を|削除",
    "スマホの|「設定 ＞ Bluetooth」に|この PC が|表示されていれば|登録を|解除し、|PC でも|"
    "「bluetoothctl devices」で|スマホのアドレスを|調べて、|"
    "「bluetoothctl remove <スマホのアドレス>」で|削除します。",
    "2. Bluetooth サービスを|再起動（重要）",
    "PC で|「sudo systemctl restart bluetooth」を|実行し、|スマホの |Bluetooth も|一度オフ → |"
    "10秒待って|オンに|戻します。",
    "3. Bluetooth を|オフ → |両端末を|再起動 → |オン",
    "設定画面から |Bluetooth を|オフにして|両端末を|再起動し、|再度オンにして|接続を|"
    "お試しください。",
    "💡 別の端末を|使わない|回避策：|この PC の|別のユーザーアカウントから|アプリを|開くか、|"
    "Windows・Android 端末の|アプリからも|ペアリングできます。",
};

const QString kName = QStringLiteral("%1");

// `fixed` is keyed by the sentence without its marks, so the plain text of a label is enough to
// find its break points. Named sentences can't be hashed that way, as their text varies, and are
// searched one by one.
struct Table {
    QHash<QString, QStringList> fixed;
    // Sentences with a name: their pieces, "%1" still in one of them.
    QList<QStringList> named;
};

const Table& table() {
    // Built on first use and kept for the rest of the run, so iterators and references into it
    // stay valid.
    static const Table t = [] {
        Table made;
        for (const char* marked : kMarked) {
            const QStringList parts = QString::fromUtf8(marked).split(u'|');
            if (parts.join(QString()).contains(kName)) {
                made.named << parts;
            } else {
                // "島に|接続中…" is stored under "島に接続中…" with the pieces "島に" and "接続中…".
                made.fixed.insert(parts.join(QString()), parts);
            }
        }
        return made;
    }();
    return t;
}

// The pieces of a named sentence that `text` is, with its name in place.
std::optional<QStringList> namedPieces(const QString& text) {
    for (const QStringList& parts : table().named) {
        const QString pattern = parts.join(QString());
        const qsizetype at = pattern.indexOf(kName);
        const QString before = pattern.left(at);
        const QString after = pattern.mid(at + kName.size());
        // The name must have at least one character. The length test also keeps the start and end
        // from matching overlapping parts of a short text.
        if (text.size() <= before.size() + after.size() || !text.startsWith(before) ||
            !text.endsWith(after)) {
            continue;
        }
        const QString name = text.mid(before.size(), text.size() - before.size() - after.size());
        QStringList filled;
        for (const QString& part : parts) {
            // The name goes in whole, so one with spaces is not broken: for "My PC" the piece "%1
            // を" becomes "My PC を". The part is copied first because replace() changes the string
            // it is called on.
            filled << (part.contains(kName) ? QString(part).replace(kName, name) : part);
        }
        return filled;
    }
    return std::nullopt;
}

bool opening(QChar c) {
    return QStringLiteral("（「『【〈《([").contains(c);
}

bool sentencePunctuation(QChar c) {
    return QStringLiteral("、。，．！？：!?,.:").contains(c);
}

bool closingBracket(QChar c) {
    return QStringLiteral("）」』】〉》)]").contains(c);
}

// Stands in for a particle test: a hiragana character after a closing bracket keeps the two
// together, whatever word it belongs to.
bool hiragana(QChar c) {
    return c.unicode() >= 0x3041 && c.unicode() <= 0x309F;
}

// Characters a line may not begin with.
bool noLineStart(QChar c) {
    return sentencePunctuation(c) || closingBracket(c) ||
           QStringLiteral("・…ーぁぃぅぇぉっゃゅょァィゥェォッャュョ").contains(c);
}

// Any other text: after a space, after sentence punctuation, after a closing
// bracket unless a particle follows, and before an opening bracket; never
// before a character that may not begin a line.
QStringList heuristicPieces(const QString& text) {
    // "PC を確認（重要）して。" gives "PC ", "を確認" and "（重要）して。": a break after the space, one before the
    // bracket, and none after "）" because "し" is hiragana.
    QStringList out;
    QString piece;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        // Consecutive opening brackets stay in one piece, so "「（" is never parted.
        if (opening(c) && !piece.isEmpty() && !opening(piece.back())) {
            out << piece;
            piece.clear();
        }
        piece += c;
        const bool breakAfter =
            c == u' ' || sentencePunctuation(c) || (closingBracket(c) && !hiragana(next));
        // Waiting for the last of several spaces keeps them all at the end of the piece, where the
        // layout can ignore their width. Before an opening bracket the break is left to the test
        // above. A null `next` means the text ends here, and the rest is added after the loop.
        if (breakAfter && !next.isNull() && next != u' ' && !noLineStart(next) && !opening(next)) {
            out << piece;
            piece.clear();
        }
    }
    if (!piece.isEmpty()) {
        out << piece;
    }
    return out;
}

}  // namespace

// Exact sentences come first, then named ones, then the rules. Whichever applies, the pieces
// joined together give back `text` unchanged. Empty text gives an empty list.
QStringList pieces(const QString& text) {
    if (const auto it = table().fixed.constFind(text); it != table().fixed.cend()) {
        return *it;
    }
    if (auto named = namedPieces(text)) {
        return *named;
    }
    return heuristicPieces(text);
}

bool isListed(const QString& text) {
    return table().fixed.contains(text) || namedPieces(text).has_value();
}

// Named sentences are filled with the default device name, so each text returned is one that
// isListed() accepts. The order of the fixed ones is that of the hash and not to be relied on.
QStringList listedTexts() {
    QStringList texts = table().fixed.keys();
    for (const QStringList& parts : table().named) {
        texts << parts.join(QString()).replace(kName, KivoDeviceName::defaultName());
    }
    return texts;
}

}  // namespace KivoPhrases

namespace {

// The graphemes of a piece too wide for any line.
QStringList characters(const QString& piece) {
    // Cutting at grapheme boundaries keeps surrogate pairs and combining marks whole, as with the
    // emoji in the headings.
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, piece);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        out << piece.mid(start, finder.position() - start);
        start = finder.position();
    }
    return out;
}

qsizetype trailingSpaces(const QString& text) {
    qsizetype n = 0;
    while (n < text.size() && text.at(text.size() - 1 - n) == u' ') {
        ++n;
    }
    return n;
}

// The lines of one paragraph, laid out from the widths of its pieces: each
// piece is shaped once, and each pair of neighbours once for the kerning
// between them, instead of every candidate line for every trial width.
class Layout {
  public:
    using Piece = KivoPhraseLabel::MeasuredPiece;

    explicit Layout(const QFontMetricsF& metrics) : metrics_(metrics) {}

    Piece measure(const QString& text) const {
        const qsizetype spaces = trailingSpaces(text);
        const qreal full = metrics_.horizontalAdvance(text);
        // A space at the end of a line takes no room.
        const qreal trimmed =
            spaces == 0 ? full : metrics_.horizontalAdvance(text.left(text.size() - spaces));
        // The piece is blank if it holds nothing but spaces. Its kerning stays 0 until a following
        // neighbour is known.
        return {text, full, trimmed, spaces == text.size(), 0};
    }

    // What two neighbours take together beyond their own widths.
    qreal kerning(const Piece& a, const Piece& b) const {
        // Usually zero or slightly negative. Adding it to the separate widths gives the width of
        // the pair as shaped together.
        return metrics_.horizontalAdvance(a.text + b.text) - a.full - b.full;
    }

    std::vector<Piece> measureAll(const QStringList& texts) const {
        std::vector<Piece> pieces;
        for (const QString& text : texts) {
            pieces.push_back(measure(text));
        }
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            pieces[i - 1].kerningAfter = kerning(pieces[i - 1], pieces[i]);
        }
        return pieces;
    }

    // Fits the pieces greedily to get the line count, then narrows the width as far as that count
    // allows. Five pieces of 40 at width 170 first fall as 4 + 1; the search ends at 120, which
    // gives 3 + 2.
    QStringList balanced(const std::vector<Piece>& measured, qreal width) const {
        // A piece too wide for any line is set character by character.
        std::vector<Piece> pieces;
        bool lastSplit = false;
        for (const Piece& piece : measured) {
            const bool split = piece.trimmed > width;
            const std::size_t first = pieces.size();
            if (split) {
                for (const QString& c : characters(piece.text)) {
                    pieces.push_back(measure(c));
                }
            } else {
                pieces.push_back(piece);
            }
            // Splitting changes who the neighbours are at this seam, so the kerning taken from the
            // whole pieces no longer holds and is measured again. If neither side was split, the
            // stored value is still right.
            if (first > 0 && (split || lastSplit)) {
                pieces[first - 1].kerningAfter = kerning(pieces[first - 1], pieces[first]);
            }
            // measure() leaves the kerning of the new characters at 0, so it is filled in here.
            for (std::size_t i = first + 1; split && i < pieces.size(); ++i) {
                pieces[i - 1].kerningAfter = kerning(pieces[i - 1], pieces[i]);
            }
            lastSplit = split;
        }
        qreal widest = 0;
        for (const Piece& piece : pieces) {
            widest = std::max(widest, piece.trimmed);
        }
        const std::vector<std::size_t> first = greedy(pieces, width);
        // A single line has nothing to balance.
        if (first.size() < 2) {
            return lines(pieces, first);
        }
        // The narrowest width that keeps the same number of lines.
        int lo = static_cast<int>(std::ceil(widest));
        // The search starts no lower than the widest piece. greedy() places a piece even where it
        // doesn't fit, so the line count alone would not reveal that a narrower width overflows.
        int hi = static_cast<int>(std::floor(width));
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (greedy(pieces, mid).size() <= first.size()) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        // If the count at the found width differs after all, the first layout is kept.
        const std::vector<std::size_t> best = greedy(pieces, hi);
        return lines(pieces, best.size() == first.size() ? best : first);
    }

  private:
    // Where each line begins (an index into pieces): each line takes pieces
    // while it still fits, and at least one.
    static std::vector<std::size_t> greedy(const std::vector<Piece>& pieces, qreal width) {
        std::vector<std::size_t> starts;
        qreal used = 0;      // the line so far, its trailing spaces included
        qreal trailing = 0;  // the room those trailing spaces take
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Piece& piece = pieces[i];
            if (!starts.empty()) {
                const qreal added = pieces[i - 1].kerningAfter + piece.full;
                // A blank piece adds to the spaces already hanging at the line's end; any other
                // piece replaces them with its own trailing spaces.
                const qreal nextTrailing =
                    piece.blank ? trailing + added : piece.full - piece.trimmed;
                // Only the visible part must fit. At width 100, a line of 30 takes a piece of 75
                // that ends in 5 of space, since 30 + 75 - 5 = 100, though `used` becomes 105. The
                // next visible piece then counts those 5.
                if (used + added - nextTrailing <= width) {
                    used += added;
                    trailing = nextTrailing;
                    continue;
                }
            }
            // Reached for the first piece and for one that doesn't fit. It is placed without a
            // width check, so the loop always moves on.
            starts.push_back(i);
            used = piece.full;
            trailing = piece.full - piece.trimmed;
        }
        return starts;
    }

    static QStringList lines(const std::vector<Piece>& pieces,
                             const std::vector<std::size_t>& starts) {
        QStringList out;
        for (std::size_t l = 0; l < starts.size(); ++l) {
            const std::size_t end = l + 1 < starts.size() ? starts[l + 1] : pieces.size();
            QString line;
            for (std::size_t i = starts[l]; i < end; ++i) {
                line += pieces[i].text;
            }
            out << line;
        }
        return out;
    }

    // Held by reference: the metrics must outlive the Layout.
    const QFontMetricsF& metrics_;
};

QString trimEnd(QString line) {
    while (line.endsWith(u' ')) {
        line.chop(1);
    }
    return line;
}

}  // namespace

// Plain text keeps QLabel from reading angle brackets, as in "<スマホのアドレス>", as markup.
KivoPhraseLabel::KivoPhraseLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
}

// Measures again only when the text or font has changed. The reference returned points to the
// label's own store, which the next measuring overwrites.
const std::vector<std::vector<KivoPhraseLabel::MeasuredPiece>>& KivoPhraseLabel::measured() const {
    const QString current = text();
    const QString fontKey = font().key();
    if (current == measuredText_ && fontKey == measuredFont_ && measuredValid_) {
        return paragraphs_;
    }
    const QFontMetricsF metrics(font());
    const Layout layout(metrics);
    paragraphs_.clear();
    for (const QString& paragraph : current.split(u'\n')) {
        // An empty paragraph is kept as an empty vector so that it still takes up a line.
        paragraphs_.push_back(paragraph.isEmpty()
                                  ? std::vector<MeasuredPiece>()
                                  : layout.measureAll(KivoPhrases::pieces(paragraph)));
    }
    measuredText_ = current;
    measuredFont_ = fontKey;
    measuredValid_ = true;
    // The stored lines were made from the old pieces and must not be served for the same width
    // again.
    cachedWidth_ = -1;
    return paragraphs_;
}

QStringList KivoPhraseLabel::linesFor(int width) const {
    // Must come before the width check, because measured() resets cachedWidth_ when the text or
    // font has changed.
    const auto& paragraphs = measured();
    if (width == cachedWidth_) {
        return cachedLines_;
    }
    const QFontMetricsF metrics(font());
    const Layout layout(metrics);
    QStringList lines;
    for (const auto& pieces : paragraphs) {
        if (pieces.empty()) {
            lines << QString();
            continue;
        }
        // Margins can leave a width of zero or less; the layout is then made for 1, which sets the
        // text character by character.
        for (const QString& line : layout.balanced(pieces, std::max(width, 1))) {
            lines << trimEnd(line);
        }
    }
    cachedWidth_ = width;
    cachedLines_ = lines;
    return lines;
}

QStringList KivoPhraseLabel::shownLines() const {
    if (!wordWrap()) {
        return text().split(u'\n');
    }
    return linesFor(textWidth(width()));
}

// Subtracts the same margins as the painting area does, so heights and painting ask for the same
// width.
int KivoPhraseLabel::textWidth(int widgetWidth) const {
    const QMargins m = contentsMargins();
    return widgetWidth - m.left() - m.right() - 2 * margin();
}

int KivoPhraseLabel::extraHeight() const {
    const QMargins m = contentsMargins();
    return m.top() + m.bottom() + 2 * margin();
}

// Rounded up to whole pixels and used for both height and painting. With a spacing of 19.2, three
// lines take 3 x 20 = 60.
int KivoPhraseLabel::lineHeight() const {
    return static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing()));
}

bool KivoPhraseLabel::hasHeightForWidth() const {
    return wordWrap() || QLabel::hasHeightForWidth();
}

int KivoPhraseLabel::heightForWidth(int width) const {
    if (!wordWrap()) {
        return QLabel::heightForWidth(width);
    }
    return static_cast<int>(linesFor(textWidth(width)).size()) * lineHeight() + extraHeight();
}

// The width is QLabel's suggestion, but the height is worked out here, since QLabel would break
// the lines at other places.
QSize KivoPhraseLabel::sizeHint() const {
    if (!wordWrap()) {
        return QLabel::sizeHint();
    }
    const int w = QLabel::sizeHint().width();
    return {w, heightForWidth(w)};
}

QSize KivoPhraseLabel::minimumSizeHint() const {
    if (!wordWrap()) {
        return QLabel::minimumSizeHint();
    }
    const int w = QLabel::minimumSizeHint().width();
    return {w, heightForWidth(w)};
}

void KivoPhraseLabel::paintEvent(QPaintEvent* event) {
    if (!wordWrap()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // QLabel's own painting is skipped for wrapped text, so the frame has to be drawn here.
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QStringList lines = linesFor(area.width());
    const int step = lineHeight();
    const int block = static_cast<int>(lines.size()) * step;
    int top = area.top();
    // With an area 100 high and a block of 60, centring moves the top down by 20 and bottom
    // alignment by 40. A block taller than the area, when centred, runs over equally at both ends.
    if (alignment() & Qt::AlignVCenter) {
        top += (area.height() - block) / 2;
    } else if (alignment() & Qt::AlignBottom) {
        top += area.height() - block;
    }
    // Swaps left and right for right-to-left layouts. The vertical part is masked out because
    // `top` already accounts for it.
    const Qt::Alignment horizontal =
        QStyle::visualAlignment(layoutDirection(), alignment() & Qt::AlignHorizontal_Mask);
    for (const QString& line : lines) {
        const QRect row(area.left(), top, area.width(), step);
        style()->drawItemText(&painter, row, static_cast<int>(horizontal | Qt::AlignVCenter),
                              palette(), isEnabled(), line, foregroundRole());
        top += step;
    }
}
