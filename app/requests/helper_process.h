#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

namespace HelperProcess {

// The app's own environment without "KIVO_SDK_TOKEN" and "KIVOBRICK_SDK_TOKEN",
// so that the helper sees no SDK token but the one the app hands it.
QProcessEnvironment environment();

// An unstarted helper process with the given arguments, the environment above,
// and standard output and error on one channel; its standard input is the
// starter's to give (HelperRun hands it a pipe). The started helper is sent
// SIGTERM when the app dies without quitting.
std::unique_ptr<QProcess> make(const QString& executable, const QStringList& arguments);

}  // namespace HelperProcess
