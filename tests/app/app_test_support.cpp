/*
 * Gives the app tests what they need around a real child process: a bounded wait on the event
 * loop, a temporary directory with shell scripts, a reader for the probe's record, and a recorder
 * of the model's signals. A recorder sees only what is announced after it was made, so it must
 * exist before the run starts. The last two functions write one pairing request as a link and as a
 * command.
 */
#include "app_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QUrl>

namespace AppTest {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // done() is asked before the deadline, so a condition that holds at the last look still
    // counts, and a timeout of 0 gives one look.
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

Workspace::Workspace() : dir_(QDir::tempPath() + QStringLiteral("/kivo-app-test-XXXXXX")) {
    if (!dir_.isValid()) {
        ADD_FAILURE() << "cannot create a temporary directory";
    }
}

QString Workspace::path(const QString& name) const {
    return dir_.filePath(name);
}

QString Workspace::script(const QString& name, const QString& body) const {
    const QString file = path(name);
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write " << file.toStdString();
        return file;
    }
    out.write("#!/bin/sh\n");
    out.write(body.toUtf8());
    out.write("\n");
    out.close();
    // The execute bit is needed to start the file directly; close() has already written out the
    // buffered text.
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
}

bool Workspace::exists(const QString& name) const {
    return QFile::exists(path(name));
}

ProbeRecord readProbeRecord(const QString& file) {
    ProbeRecord record;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "probe wrote no record at " << file.toStdString();
        return record;
    }
    for (const QByteArray& line : in.readAll().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space < 0) {
            continue;
        }
        const QByteArray key = line.left(space);
        // Values are in hex, so spaces and line breaks in them survive: "arg 2d2d78" gives "--x",
        // and "arg " gives an empty argument.
        const QByteArray value = QByteArray::fromHex(line.mid(space + 1));
        if (key == "arg") {
            record.arguments.append(QString::fromUtf8(value));
        } else if (key == "stdin") {
            record.standardInput = value;
        } else if (key == "env") {
            // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
            const qsizetype equals = value.indexOf('=');
            record.environment.insert(QString::fromUtf8(value.left(equals)),
                                      QString::fromUtf8(value.mid(equals + 1)));
        }
    }
    return record;
}

ModelRecorder::ModelRecorder(PairModel& model) {
    // context_ is the receiver, so its end cuts the connections and no lambda runs for a recorder
    // that is gone.
    QObject::connect(&model, &PairModel::stageChanged, &context_,
                     [this, &model](const PairStage& stage) {
                         stages.push_back(stage);
                         snapshots.emplace_back(stage.kind(), model.bleWaiting20S());
                         namesAtStages.push_back(model.deviceName());
                     });
    QObject::connect(&model, &PairModel::bleWaiting20SChanged, &context_,
                     [this, &model](bool waiting) {
                         bleWaiting.push_back(waiting);
                         snapshots.emplace_back(model.stage().kind(), waiting);
                     });
    QObject::connect(&model, &PairModel::modeChanged, &context_,
                     [this](PairMode mode) { modes.push_back(mode); });
    QObject::connect(&model, &PairModel::helperExited, &context_, [this] { ++exits; });
    QObject::connect(&model, &PairModel::runFinished, &context_,
                     [this](const PairStage& stage) { runEnds.push_back(stage); });
}

std::vector<PairStage::Kind> ModelRecorder::kinds() const {
    std::vector<PairStage::Kind> result;
    for (const PairStage& stage : stages) {
        result.push_back(stage.kind());
    }
    return result;
}

bool ModelRecorder::waitForExits(int count) {
    // Counts exits since the recorder was made, not since this call.
    return waitUntil([this, count] { return exits >= count; });
}

QString cloudLink(const QString& origin, const QString& code, const QString& secret) {
    // The three-argument arg() fills the places in one pass. Chained calls would go wrong, because
    // an encoded origin such as "https%3A%2F%2Fx" holds %2 and %3 itself.
    return QStringLiteral("kivonimbo-pair://pair?url=%1&code=%2&secret=%3")
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(origin)), code, secret);
}

QString cloudCommand(const QString& origin, const QString& code, const QString& secret) {
    return QStringLiteral("kivoseltra-pair --cloud-url %1 --pair-code %2 --pair-secret %3")
        .arg(origin, code, secret);
}

}  // namespace AppTest
