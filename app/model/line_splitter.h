#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>

// Cuts a helper's output into lines. A line keeps at most its first maxLineBytes
// bytes; the rest up to its line feed is dropped, so a helper that writes
// without line feeds cannot grow the buffer. Lines are decoded as UTF-8 (invalid
// sequences become U+FFFD) and trimmed of carriage returns at both ends only.
class LineSplitter {
  public:
    static constexpr qsizetype maxLineBytes = 16384;
    // truncated: the line was longer than maxLineBytes and has been cut.
    using Sink = std::function<void(const QString& line, bool truncated)>;

    // Hands every line completed by these bytes to sink, in order.
    void feed(QByteArrayView bytes, const Sink& sink);
    // End of output: a non-empty unfinished line is handed to sink once more.
    void finish(const Sink& sink);

  private:
    void emitLine(const Sink& sink);

    QByteArray buffer_;
    bool truncated_ = false;
};
