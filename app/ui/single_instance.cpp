#include "ui/single_instance.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTimer>

namespace {

// Whether gid is a group of this user alone, as the user private group of a
// umask of 002 is: no other user has it as primary group or is listed in it.
bool isPrivateGroup(gid_t gid) {
    const uid_t me = ::getuid();
    const passwd* self = ::getpwuid(me);
    const group* entry = ::getgrgid(gid);
    if (self == nullptr || entry == nullptr) {
        return false;
    }
    const QByteArray name(self->pw_name);
    bool listed = false;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (name != *member) {
            return false;
        }
        listed = true;
    }
    bool member = listed || self->pw_gid == gid;
    ::setpwent();
    while (const passwd* user = ::getpwent()) {
        if (user->pw_gid == gid && user->pw_uid != me) {
            member = false;
            break;
        }
    }
    ::endpwent();
    return member;
}

// Whether no one else can rename or replace what is in the directory: it is
// ours or root's, and others can write in it only when it is sticky (the
// group may, when it is our private group).
bool othersCannotMoveEntries(const QByteArray& path) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    const bool trustedOwner = st.st_uid == ::getuid() || st.st_uid == 0;
    const bool othersWrite =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !isPrivateGroup(st.st_gid));
    return trustedOwner && (!othersWrite || (st.st_mode & S_ISVTX) != 0);
}

// A directory only we can enter, in one that no one else can change: an
// existing real directory of ours with no group or other access, or a new one
// created with 0700. Whoever could put a socket of theirs at our name would
// be handed the links of later launches.
bool isPrivateDirectory(const QString& dir) {
    const QString clean = QDir::cleanPath(dir);
    if (!othersCannotMoveEntries(QFile::encodeName(QFileInfo(clean).path()))) {
        return false;
    }
    const QByteArray path = QFile::encodeName(clean);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) {
        if (::mkdir(path.constData(), 0700) != 0 || ::lstat(path.constData(), &st) != 0) {
            return false;
        }
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Without a private runtime directory: the user's cache directory
// ($XDG_CACHE_HOME, else ~/.cache), made 0700 when it is missing. Never a
// shared directory such as /tmp, where another user can take a name first.
QString fallbackDirectory() {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty() || QDir::isRelativePath(cache)) {
        cache = QDir::homePath() + QStringLiteral("/.cache");
    }
    const QByteArray encoded = QFile::encodeName(cache);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        return QString();
    }
    return cache + QStringLiteral("/KivoNimboPair");
}

// Reads one line from a connection, then closes it. Lives as long as its socket.
class MessageReader : public QObject {
    Q_OBJECT
  public:
    explicit MessageReader(QLocalSocket* socket) : QObject(socket), socket_(socket) {
        connect(socket_, &QLocalSocket::readyRead, this, &MessageReader::read);
        connect(socket_, &QLocalSocket::disconnected, this, &MessageReader::finish);
        // A client that never finishes its line is dropped.
        QTimer::singleShot(5000, this, [this] { close(); });
    }
    ~MessageReader() override { buffer_.fill('\0'); }

    void read() {
        if (done_) {
            return;
        }
        buffer_.append(socket_->readAll());
        if (const qsizetype end = buffer_.indexOf('\n'); end >= 0) {
            deliver(end);
        } else if (buffer_.size() > KivoSingleInstance::kMaxMessageBytes) {
            // Too long to be a link.
            close();
        }
    }

  signals:
    void message(const QString& text);

  private:
    void finish() {
        if (done_) {
            return;
        }
        buffer_.append(socket_->readAll());
        const qsizetype end = buffer_.indexOf('\n');
        if (end >= 0 ||
            (!buffer_.isEmpty() && buffer_.size() <= KivoSingleInstance::kMaxMessageBytes)) {
            deliver(end >= 0 ? end : buffer_.size());
            return;
        }
        close();
    }

    void deliver(qsizetype end) {
        QByteArray line = buffer_.left(end);
        close();
        if (line.size() <= KivoSingleInstance::kMaxMessageBytes) {
            emit message(QString::fromUtf8(line).trimmed());
        }
        line.fill('\0');
    }

    void close() {
        done_ = true;
        buffer_.fill('\0');
        buffer_.clear();
        socket_->abort();
        // Not deleted here: the socket may be in the middle of emitting.
        socket_->deleteLater();
    }

    QLocalSocket* socket_;
    QByteArray buffer_;
    bool done_ = false;
};

}  // namespace

QString KivoSingleInstance::defaultServerName() {
    const QString file = QStringLiteral("kivonimbo-pair-%1.sock").arg(::getuid());
    // The runtime directory as the session gives it; not Qt's fallback for a
    // missing one, which lies in the shared temporary directory.
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || QDir::isRelativePath(dir) || !isPrivateDirectory(dir)) {
        dir = fallbackDirectory();
        if (dir.isEmpty() || !isPrivateDirectory(dir)) {
            return QString();
        }
    }
    return QDir::cleanPath(dir) + QLatin1Char('/') + file;
}

KivoSingleInstance::KivoSingleInstance(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &KivoSingleInstance::acceptConnections);
}

bool KivoSingleInstance::sendToRunning(const QString& message, int timeoutMs) {
    return handOver(serverName_, message, timeoutMs);
}

// Plain system calls, so that a launch can hand its link over before it starts
// Qt (and before it could fork into the background).
bool KivoSingleInstance::handOver(const QString& serverName, const QString& message,
                                  int timeoutMs) {
    const QByteArray path = QFile::encodeName(serverName);
    sockaddr_un address{};
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    // Bounds connect (a full backlog) and the writes alike.
    const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }

    QByteArray bytes = message.toUtf8();
    bytes.append('\n');
    const auto wipeBytes = qScopeGuard([&bytes] { bytes.fill('\0'); });
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent,
                                 static_cast<std::size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += n;
    }
    // The running instance hangs up once it has read the line; leaving first
    // could end this process before the line was taken.
    QDeadlineTimer deadline(timeoutMs);
    char byte = 0;
    while (!deadline.hasExpired()) {
        pollfd hangUp{fd, POLLIN, 0};
        const int ready = ::poll(&hangUp, 1, static_cast<int>(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || ::recv(fd, &byte, 1, 0) <= 0) {
            break;
        }
    }
    return true;
}

bool KivoSingleInstance::listen() {
    if (serverName_.isEmpty()) {
        return false;
    }
    // Listening would replace the socket file even under a live instance, so
    // ask first whether someone answers on it.
    QLocalSocket probe;
    probe.connectToServer(serverName_);
    if (probe.waitForConnected(500)) {
        probe.abort();
        return false;
    }
    // Whatever is left is from an instance that has gone.
    QLocalServer::removeServer(serverName_);
    return server_.listen(serverName_);
}

void KivoSingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        auto* reader = new MessageReader(socket);
        connect(reader, &MessageReader::message, this, &KivoSingleInstance::messageReceived);
        reader->read();
    }
}

#include "single_instance.moc"
