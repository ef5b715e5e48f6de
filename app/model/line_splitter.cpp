#include "model/line_splitter.h"

void LineSplitter::feed(QByteArrayView bytes, const Sink& sink) {
    for (const char byte : bytes) {
        if (byte == '\n') {
            emitLine(sink);
        } else if (buffer_.size() < maxLineBytes) {
            buffer_.append(byte);
        } else if (byte != '\r') {
            // Dropped carriage returns alone would have been trimmed anyway.
            truncated_ = true;
        }
    }
}

void LineSplitter::finish(const Sink& sink) {
    if (!buffer_.isEmpty()) {
        emitLine(sink);
    }
}

void LineSplitter::emitLine(const Sink& sink) {
    QString line = QString::fromUtf8(buffer_);
    const bool truncated = truncated_;
    buffer_.clear();
    truncated_ = false;
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && line[begin] == u'\r') {
        ++begin;
    }
    while (end > begin && line[end - 1] == u'\r') {
        --end;
    }
    sink(line.mid(begin, end - begin), truncated);
}
