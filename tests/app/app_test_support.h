#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <vector>

#include "model/pair_model.h"

namespace AppTest {

// Generous bound for waiting on a real child process; not a timing goal.
constexpr int processTimeoutMs = 30000;

// Runs the event loop until done() holds or the bound passes; returns done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs = processTimeoutMs);

// A private directory for one test.
class Workspace {
  public:
    Workspace();
    QString path(const QString& name) const;
    // Writes an executable /bin/sh script and returns its path.
    QString script(const QString& name, const QString& body) const;
    bool exists(const QString& name) const;

  private:
    QTemporaryDir dir_;
};

// What the probe program recorded about its start.
struct ProbeRecord {
    QStringList arguments;
    QByteArray standardInput;
    QMap<QString, QString> environment;
};
ProbeRecord readProbeRecord(const QString& file);

// Every change the model announces, in order.
class ModelRecorder {
  public:
    explicit ModelRecorder(PairModel& model);

  private:
    QObject context_;

  public:
    std::vector<PairStage> stages;
    std::vector<bool> bleWaiting;
    std::vector<PairMode> modes;
    // What runFinished reported, in order.
    std::vector<PairStage> runEnds;
    // The model's device name at every announced stage.
    std::vector<QString> namesAtStages;
    // (stage kind, bleWaiting20S) at every announced change of either.
    std::vector<std::pair<PairStage::Kind, bool>> snapshots;
    int exits = 0;

    std::vector<PairStage::Kind> kinds() const;
    bool waitForExits(int count);
};

// A cloud link and a pasted command for the given origin, code and secret.
QString cloudLink(const QString& origin, const QString& code, const QString& secret);
QString cloudCommand(const QString& origin, const QString& code, const QString& secret);

}  // namespace AppTest
