// Line breaks of the window's Japanese texts: only between phrases, balanced,
// with the plain text kept as the label's text.
#include <QFontMetricsF>

#include "model/pair_advice.h"
#include "model/pair_model.h"
#include "model/pair_texts.h"
#include "ui/pair_view.h"
#include "ui/phrase_label.h"
#include "ui/sync_help_sheet.h"
#include "ui/theme.h"
#include "ui_test_support.h"

namespace {

QString withoutSpaces(QString text) {
    return text.remove(u' ');
}

// The room the widest piece takes at the end of a line.
qreal widestPiece(const QStringList& pieces, const QFontMetricsF& metrics) {
    qreal widest = 0;
    for (const QString& piece : pieces) {
        widest = std::max(widest, metrics.horizontalAdvance(piece.trimmed()));
    }
    return widest;
}

// Offsets (in the text without spaces) at which a piece ends.
QSet<qsizetype> pieceEnds(const QStringList& pieces) {
    QSet<qsizetype> ends;
    qsizetype at = 0;
    for (const QString& piece : pieces) {
        at += withoutSpaces(piece).size();
        ends.insert(at);
    }
    return ends;
}

TEST(Phrases, EveryFailureTextOfTheModelIsListed) {
    QStringList texts;
    for (const char* text :
         {PairTexts::invalidLinkOrCommand, PairTexts::invalidKivoTazuLink,
          PairTexts::sdkTokenRequired, PairTexts::sdkTokenMalformed, PairTexts::helperUnavailable,
          PairTexts::cloudDefaultFailure, PairTexts::kivoTazuDefaultFailure}) {
        texts << QString::fromUtf8(text);
    }
    // One helper line for every row of the advice table, and one for none.
    for (const char* line :
         {"ERROR: Bluetooth is powered off on this computer.",
          "ERROR: Bluetooth permission denied for this user.", "ERROR: Pairing timed out",
          "ERROR: Invalid SDK token", "ERROR: user_sdk_token_not_set",
          "ERROR: ペアリングチケットの取得に失敗しました", "ERROR: Bluetooth LE unsupported",
          "ERROR: BLE advertising failed", "ERROR: something else"}) {
        texts << PairAdvice::recovery(QString::fromUtf8(line));
    }
    texts.removeDuplicates();
    EXPECT_EQ(texts.size(), 14);
    for (const QString& text : texts) {
        EXPECT_TRUE(KivoPhrases::isListed(text)) << text.toStdString();
    }
}

// Every text of the sheet, whether it wraps at this scale or not: at another
// scale or with another font it may.
TEST(Phrases, EveryTextOfTheHelpSheetIsListed) {
    KivoSyncHelpSheet sheet;
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    int wrapping = 0;
    int texts = 0;
    for (const auto* label : sheet.findChildren<KivoPhraseLabel*>()) {
        ++texts;
        EXPECT_TRUE(KivoPhrases::isListed(label->text())) << label->text().toStdString();
        if (label->shownLines().size() > 1) {
            ++wrapping;
        }
    }
    EXPECT_EQ(texts, 9);
    EXPECT_GE(wrapping, 5);
}

// Phrases the Linux texts must keep on one line: a break inside any of them
// reads as two unrelated words.
TEST(Phrases, NoBreakPointFallsInsideAPhrase) {
    const QStringList phrases = {
        "アダプターと bluetooth サービス",
        "bluetooth サービス",
        "別のユーザーアカウント",
        "Windows・Android 端末",
        "スマホのアドレス",
        "bluetoothctl devices",
        "bluetoothctl remove <スマホのアドレス>",
    };
    QStringList texts = KivoPhrases::listedTexts();
    // The same with a name of the backend's in the second phone step.
    texts << QStringLiteral("「デバイス」→ 右上の「＋」→ Kivo Box 2 を選ぶ");
    int found = 0;
    for (const QString& text : texts) {
        for (const QString& phrase : phrases) {
            if (!text.contains(phrase)) {
                continue;
            }
            ++found;
            const QStringList pieces = KivoPhrases::pieces(text);
            EXPECT_TRUE(std::any_of(pieces.cbegin(), pieces.cend(),
                                    [&](const QString& piece) { return piece.contains(phrase); }))
                << phrase.toStdString() << " in " << pieces.join(u'|').toStdString();
        }
    }
    EXPECT_GE(found, phrases.size());
    EXPECT_TRUE(KivoPhrases::pieces(texts.last()).contains(QStringLiteral("Kivo Box 2 を")));
}

TEST(Phrases, OtherTextsBreakAtSpacesAndPunctuationOnly) {
    const QStringList pieces =
        KivoPhrases::pieces(QStringLiteral("これは テスト（例）です。「次」を押す、次へ…"));
    // Not before a particle after a bracket, nor before "…".
    EXPECT_EQ(pieces,
              (QStringList{"これは ", "テスト", "（例）です。", "「次」を押す、", "次へ…"}));
    EXPECT_EQ(KivoPhrases::pieces(QStringLiteral("再ダウンロード")), QStringList{"再ダウンロード"});
}

// Every text the window shows, on every screen, as laid out at this scale
// (the suite runs at scale 1 and 2): listed, broken only between its pieces,
// and no line wider than its label.
TEST(Phrases, EveryTextOfEveryScreenIsListedAndBreaksBetweenItsPieces) {
    FakeHelper helper;
    PairModel model(helper.path());
    PairView view(model);
    view.setReduceMotion(true);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    using Reach = std::function<void()>;
    const std::vector<std::pair<const char*, Reach>> screens = {
        {"idle", [] {}},
        {"hint", [&] { view.setUnifiedInput(QStringLiteral("KBST_x")); }},
        {"authenticating", [&] { view.openLink(cloudLink("hold")); }},
        {"authenticating QR", [&] { view.openLink(kivoTazuLink("hold0000")); }},
        {"waiting", [&] { view.openLink(cloudLink("wait20")); }},
        {"waiting, named by the backend", [&] { view.openLink(cloudLink("named")); }},
        {"submitting", [&] { view.openLink(cloudLink("submit")); }},
        {"connected", [&] { view.openLink(cloudLink("done")); }},
        {"QR", [&] { view.openLink(kivoTazuLink("qrok0000")); }},
        {"QR without a code", [&] { view.openLink(kivoTazuLink("qrhuge00")); }},
        {"timed out", [&] { view.openLink(cloudLink("fail")); }},
        {"no permission", [&] { view.openLink(cloudLink("perm")); }},
        {"no Bluetooth", [&] { view.openLink(cloudLink("nobt")); }},
        {"bad input", [&] { model.start(QStringLiteral("garbage")); }},
        {"bad QR link", [&] { model.start(QStringLiteral("kivotazu-pair://pair?x=1")); }},
        {"no token", [&] { model.startKivoTazu(std::optional<QString>()); }},
        {"malformed token",
         [&] { model.startKivoTazu(std::optional<QString>(QStringLiteral("kbst_?"))); }},
    };
    int checked = 0;
    for (const auto& [name, reach] : screens) {
        SCOPED_TRACE(name);
        model.cancel();
        ASSERT_TRUE(waitUntil([&] { return view.shownStage().kind() == PairStage::Kind::idle; }));
        reach();
        // Let the helper's lines arrive and the page settle.
        QTest::qWait(150);
        QWidget* sheet = nullptr;
        if (QString::fromLatin1(name) == QStringLiteral("waiting")) {
            view.setShowSyncHelp(true);
            sheet = view.syncHelpSheet();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        }
        QList<KivoPhraseLabel*> labels = view.findChildren<KivoPhraseLabel*>();
        if (sheet) {
            labels << sheet->findChildren<KivoPhraseLabel*>();
        }
        for (const KivoPhraseLabel* label : labels) {
            if (!label->isVisible() || !label->wordWrap()) {
                continue;
            }
            ++checked;
            const QString text = label->text();
            SCOPED_TRACE(text.toStdString());
            EXPECT_TRUE(KivoPhrases::isListed(text));
            const QStringList lines = label->shownLines();
            const QSet<qsizetype> ends = pieceEnds(KivoPhrases::pieces(text));
            const QFontMetricsF metrics(label->font());
            qsizetype at = 0;
            for (const QString& line : lines) {
                at += withoutSpaces(line).size();
                EXPECT_TRUE(ends.contains(at)) << line.toStdString();
                EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width() + 0.5)
                    << line.toStdString();
            }
            EXPECT_EQ(at, withoutSpaces(text).size());
        }
        if (sheet) {
            view.setShowSyncHelp(false);
        }
    }
    EXPECT_GE(checked, 60);
    model.cancel();
    EXPECT_TRUE(waitUntil([&] { return helper.terminated() >= 1; }));
}

// Every listed text, at every width from narrow to the card's, for the sizes
// the window sets them in.
TEST(PhraseLabel, BreaksOnlyBetweenPhrasesAndNeverOverflows) {
    for (const qreal pixels : {11.0, 12.5, 13.5}) {
        KivoPhraseLabel label(QString{});
        label.setWordWrap(true);
        label.setFont(KivoTheme::font(pixels, QFont::Medium));
        const QFontMetricsF metrics(label.font());
        for (const QString& text : KivoPhrases::listedTexts()) {
            SCOPED_TRACE(text.toStdString());
            label.setText(text);
            const QStringList pieces = KivoPhrases::pieces(text);
            const qreal widest = widestPiece(pieces, metrics);
            const QSet<qsizetype> ends = pieceEnds(pieces);
            for (int width = static_cast<int>(std::ceil(widest)); width <= 400; width += 9) {
                const QStringList lines = label.linesFor(width);
                EXPECT_EQ(withoutSpaces(lines.join(QString())), withoutSpaces(text)) << width;
                qsizetype at = 0;
                for (const QString& line : lines) {
                    EXPECT_LE(metrics.horizontalAdvance(line), width + 0.5) << line.toStdString();
                    at += withoutSpaces(line).size();
                    EXPECT_TRUE(ends.contains(at)) << width << " " << line.toStdString();
                }
            }
        }
    }
}

// What the label computes from the widths of its phrases, measured once, is what
// measuring each candidate line whole gives: a greedy fill at the narrowest
// width (searched by halving, from the widest phrase up) that keeps the line
// count. The kerning between two phrases counts.
QStringList measuredWhole(const QStringList& pieces, const QFontMetricsF& metrics, int width) {
    const auto widthOf = [&](QString line) {
        while (line.endsWith(u' ')) {
            line.chop(1);
        }
        return metrics.horizontalAdvance(line);
    };
    const auto greedy = [&](qreal limit) {
        QStringList lines;
        QString line;
        for (const QString& piece : pieces) {
            if (!line.isEmpty() && widthOf(line + piece) > limit) {
                lines << line;
                line.clear();
            }
            line += piece;
        }
        lines << line;
        return lines;
    };
    const QStringList first = greedy(width);
    if (first.size() < 2) {
        return first;
    }
    qreal widest = 0;
    for (const QString& piece : pieces) {
        widest = std::max(widest, widthOf(piece));
    }
    int lo = static_cast<int>(std::ceil(widest));
    int hi = width;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (greedy(mid).size() <= first.size()) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    QStringList best = greedy(hi);
    if (best.size() != first.size()) {
        best = first;
    }
    for (QString& line : best) {
        while (line.endsWith(u' ')) {
            line.chop(1);
        }
    }
    return best;
}

TEST(PhraseLabel, LaysOutAsMeasuringWholeLinesWould) {
    // One label throughout: a new font or text is measured anew.
    KivoPhraseLabel label(QString{});
    label.setWordWrap(true);
    for (const qreal pixels : {11.0, 13.5, 19.0}) {
        for (const QFont::Weight weight : {QFont::Medium, QFont::Bold}) {
            label.setFont(KivoTheme::font(pixels, weight));
            const QFontMetricsF metrics(label.font());
            for (const QString& text : KivoPhrases::listedTexts()) {
                SCOPED_TRACE(text.toStdString());
                label.setText(text);
                const QStringList pieces = KivoPhrases::pieces(text);
                const qreal widest = widestPiece(pieces, metrics);
                for (int width = static_cast<int>(std::ceil(widest)); width <= 400; width += 11) {
                    EXPECT_EQ(label.linesFor(width), measuredWhole(pieces, metrics, width))
                        << pixels << " px, weight " << weight << ", width " << width;
                }
            }
        }
    }
}

TEST(PhraseLabel, BalancesTheLinesInsteadOfLeavingAShortTail) {
    struct Row {
        QString text;
        qreal pixels;
        int width;
        QStringList lines;
    };
    const Row rows[] = {
        // Qt alone: "…貼り付けてくだ" / "さい".
        {"SDK トークン（kbst_…）を発行して、下に貼り付けてください",
         12.5,
         360,
         {"SDK トークン（kbst_…）を", "発行して、下に貼り付けてください"}},
        // Qt alone: "…アプリを再ダ" / "ウンロードしてください。".
        {QString::fromUtf8(PairTexts::helperUnavailable),
         13.5,
         360,
         {"ペアリング用のプログラムを開けません。", "アプリを再ダウンロードしてください。"}},
        {"ブラウザ画面が自動で切り替わります。",
         13.5,
         360,
         {"ブラウザ画面が自動で切り替わります。"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        KivoPhraseLabel label(row.text);
        label.setWordWrap(true);
        label.setFont(KivoTheme::font(row.pixels, QFont::Medium));
        EXPECT_EQ(label.linesFor(row.width), row.lines);
    }
}

TEST(PhraseLabel, KeepsThePlainTextAndSizesItsLines) {
    const QString text = QString::fromUtf8(PairTexts::helperUnavailable);
    KivoPhraseLabel label(text);
    label.setWordWrap(true);
    label.setFont(KivoTheme::font(13.5, QFont::Medium));
    EXPECT_EQ(label.text(), text);
    EXPECT_TRUE(label.hasHeightForWidth());
    const int line = static_cast<int>(std::ceil(QFontMetricsF(label.font()).lineSpacing()));
    EXPECT_EQ(label.heightForWidth(360), 2 * line);
    EXPECT_EQ(label.heightForWidth(2000), line);
    label.setContentsMargins(4, 3, 4, 5);
    EXPECT_EQ(label.heightForWidth(368), 2 * line + 8);
    // Laid out at a width, it shows the lines for that width.
    label.setContentsMargins(0, 0, 0, 0);
    label.resize(360, label.heightForWidth(360));
    EXPECT_EQ(label.shownLines(), label.linesFor(360));

    // Without word wrap it is a plain label.
    KivoPhraseLabel plain(text);
    QLabel reference(text);
    plain.setFont(label.font());
    reference.setFont(label.font());
    EXPECT_EQ(plain.sizeHint(), reference.sizeHint());
    EXPECT_EQ(plain.shownLines(), QStringList{text});
}

}  // namespace

KIVO_UI_TEST_MAIN()
