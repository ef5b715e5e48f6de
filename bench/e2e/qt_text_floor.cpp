// kivo-bench-qt-text-floor: the least a Qt 6 Widgets program does to show
// Japanese text: one window of the app window's size (when given as "WIDTH
// HEIGHT") with the idle screen's title and one line of its instruction, in the
// app's fonts, that quits at its first paint. Beside the empty window of
// kivo-bench-qt-floor it adds what the text costs: the font configuration, the
// CJK font and its shaping (see first_paint.h for what it prints).
#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>

#include "first_paint.h"

namespace {

// The app's families (app/ui/theme.cpp), at the sizes of the idle screen.
QFont appFont(int pixels, QFont::Weight weight) {
    QFont f;
    f.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans"),
                   QStringLiteral("Noto Color Emoji"), QStringLiteral("sans-serif")});
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

}  // namespace

int main(int argc, char* argv[]) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    const double t0 = KivoBenchStart::launchTime();

    QApplication app(argc, argv);
    QWidget window;
    if (argc >= 3)
        window.resize(std::atoi(argv[1]), std::atoi(argv[2]));
    auto* column = new QVBoxLayout(&window);
    auto* title = new QLabel(QStringLiteral("Kivo とつなぐ"), &window);
    title->setFont(appFont(19, QFont::Bold));
    auto* line = new QLabel(QStringLiteral("SDK トークン（kbst_…）を発行して、"), &window);
    line->setFont(appFont(13, QFont::Medium));
    column->addStretch(1);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(line, 0, Qt::AlignHCenter);
    column->addStretch(1);
    KivoBenchStart::FirstPaint probe(window, t0, sinceMain);
    window.show();
    return QApplication::exec();
}
