#include "model/line_splitter.h"

void LineSplitter::feed(QByteArrayView bytes, const Sink& sink) {
    for (const char byte : bytes) {
        if (byte == '\n') {
            emitLine(sink);
        } else if (buffer_.size() < maxLineBytes) {
            buffer_.append(byte);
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
    buffer_.clear();
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && line[begin] == u'\r') {
        ++begin;
    }
    while (end > begin && line[end - 1] == u'\r') {
        --end;
    }
    sink(line.mid(begin, end - begin));
}
