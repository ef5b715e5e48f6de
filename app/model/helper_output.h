#pragma once

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <optional>

#include "model/line_splitter.h"
#include "model/pair_mode.h"
#include "model/pair_stage.h"

// What the app makes of a helper's merged output, without the process: the
// meaning of one line, and a reader that cuts the output into lines, keeps the
// last recovery advice and the QR payload, and names the stage the run ends in.
namespace HelperOutput {

struct Event {
    enum class Kind {
        ready,           // advertising: the phone may connect; text is the name to look for
        bleWaiting20S,   // still no phone after 20 seconds
        paired,          // the phone paired; the helper submits (cloud flow only)
        error,           // an error line; text is the recovery advice for it
        payload,         // the QR payload (QR flow only); text is the payload
        payloadRefused,  // a payload line cut at the line cap: no payload at all
    };

    Kind kind;
    QString text;

    bool operator==(const Event& other) const = default;
};

// The meaning of one line of a helper run in `mode`, none for a line the app
// ignores. truncated: the line was cut at LineSplitter::maxLineBytes.
std::optional<Event> eventOf(PairMode mode, const QString& line, bool truncated);

class Reader {
  public:
    using Sink = std::function<void(const Event& event)>;

    explicit Reader(PairMode mode);

    // Hands the event of every line completed by these bytes to sink, in order.
    void feed(QByteArrayView bytes, const Sink& sink);
    // End of output: the event of an unfinished last line, if any.
    void finish(const Sink& sink);
    // The stage a run with this output ends in. succeeded: the helper exited
    // normally with status 0 (one ended by a signal fails whatever it printed).
    PairStage finalStage(bool succeeded) const;

  private:
    void take(const QString& line, bool truncated, const Sink& sink);

    const PairMode mode_;
    LineSplitter splitter_;
    QString failureMessage_;
    std::optional<QString> payload_;
};

}  // namespace HelperOutput
