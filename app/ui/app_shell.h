#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

#include "model/pair_model.h"
#include "ui/pair_view.h"

class KivoDesktopNotifier;
class KivoSingleInstance;

// The app: one model, one window titled "Kivo Pair", and the desktop
// notification of a run that ends while the window is in the background.
// Closing the window quits the app, and quitting sends SIGTERM to a running
// helper without waiting for it (the helper cleans up its temporary state on
// that signal).
class KivoAppShell : public QObject {
    Q_OBJECT
  public:
    // What every program that shows this window sets on its QApplication right
    // after creating it: the names (the desktop file name ties the window to
    // the launcher entry), the icon, and one look on every desktop, Fusion with
    // the app's light colours.
    static void setUpApplication();
    // The app's icon: "KivoNimboPair" from the desktop's icon theme, else the
    // file the package installs beside the app (../share/icons/hicolor/...),
    // else the copy built into the program.
    static QIcon appIcon();

    explicit KivoAppShell(QString helperExecutable = PairModel::defaultExecutable(),
                          QObject* parent = nullptr);
    ~KivoAppShell() override;

    PairModel& model() { return *model_; }
    PairView& window() { return *window_; }
    KivoDesktopNotifier& notifier() { return *notifier_; }

    void show();
    // A link from the command line or from a second launch.
    void openLink(const QString& link);
    // What a second launch handed over: a link to open, or nothing (a launch
    // from the menu), which only brings the window to the front and leaves
    // whatever the user was typing alone.
    void handOver(const QString& message);
    // Takes the hand-overs of later launches from `instance`.
    void serve(KivoSingleInstance& instance);

  private:
    std::unique_ptr<PairModel> model_;
    std::unique_ptr<PairView> window_;
    std::unique_ptr<KivoDesktopNotifier> notifier_;
};
