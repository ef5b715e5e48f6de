#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

// Keeps the app to one window per user: a second launch hands its link to the
// running instance over a local socket in the user's private runtime directory
// and exits. Only the same user can reach the socket.
class KivoSingleInstance : public QObject {
    Q_OBJECT
  public:
    // Longest message accepted; links the app can use are at most 4096 bytes.
    static constexpr qsizetype kMaxMessageBytes = 8192;

    // The socket path for this user: "kivonimbo-pair-<uid>.sock" in the runtime
    // directory ($XDG_RUNTIME_DIR) when it is private, else in the private
    // (0700) directory "KivoNimboPair" of the user's cache directory
    // (${XDG_CACHE_HOME:-~/.cache}). A directory that is not the user's or that
    // others can enter, or that lies in one others can change, is refused.
    // Empty when no private place exists.
    static QString defaultServerName();

    explicit KivoSingleInstance(QString serverName, QObject* parent = nullptr);

    // Hands `message` (a link, or empty just to raise the window) to a running
    // instance. True when one took it; then this process should exit. Waits
    // (at most timeoutMs) for the running instance to hang up after reading.
    bool sendToRunning(const QString& message, int timeoutMs = 3000);
    // The same for the instance at `serverName`, without a QApplication: a
    // launch may call it before starting Qt.
    static bool handOver(const QString& serverName, const QString& message, int timeoutMs = 3000);

    // Becomes the running instance. A socket left behind by a crashed instance
    // is replaced. False when the name is empty or listening fails.
    bool listen();
    bool isListening() const { return server_.isListening(); }
    const QString& serverName() const { return serverName_; }

  signals:
    // A second launch's message, on the main thread.
    void messageReceived(const QString& message);

  private:
    void acceptConnections();

    QString serverName_;
    QLocalServer server_;
};
