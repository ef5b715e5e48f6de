#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <chrono>
#include <optional>
#include <variant>

// Where a pairing flow stands. A value type: two stages are equal when they are
// the same kind with equal payloads. The QR payload of kivoTazuReady carries
// credentials: show it only as a QR code, never as text or in a log.
class PairStage {
  public:
    using Clock = std::chrono::system_clock;
    using Deadline = Clock::time_point;

    enum class Kind { idle, authenticating, waiting, submitting, connected, kivoTazuReady, failed };

    // The default stage is idle.
    PairStage() = default;

    static PairStage idle() { return PairStage(Kind::idle); }
    static PairStage authenticating() { return PairStage(Kind::authenticating); }
    // The helper advertises and waits for the phone until the deadline.
    static PairStage waiting(Deadline deadline) { return PairStage(Kind::waiting, deadline); }
    static PairStage submitting() { return PairStage(Kind::submitting); }
    static PairStage connected() { return PairStage(Kind::connected); }
    // payload: the compact QR JSON text.
    static PairStage kivoTazuReady(QString payload) {
        return PairStage(Kind::kivoTazuReady, std::move(payload));
    }
    // message: a fixed Japanese sentence, shown as is.
    static PairStage failed(QString message) { return PairStage(Kind::failed, std::move(message)); }

    Kind kind() const { return kind_; }

    // Present only for waiting.
    std::optional<Deadline> deadline() const;
    // The deadline as a QDateTime (UTC, millisecond precision); invalid unless waiting.
    QDateTime deadlineDateTime() const;
    // Present only for kivoTazuReady.
    std::optional<QString> qrPayload() const;
    // Present only for failed.
    std::optional<QString> failureMessage() const;

    // 0 for idle and failed, 1 authenticating, 2 waiting and submitting, 3 connected
    // and kivoTazuReady.
    int step() const;
    // True while a helper is expected to run: authenticating, waiting, submitting.
    bool isBusy() const;

    bool operator==(const PairStage& other) const = default;

  private:
    explicit PairStage(Kind kind) : kind_(kind) {}
    PairStage(Kind kind, Deadline deadline) : kind_(kind), payload_(deadline) {}
    PairStage(Kind kind, QString text) : kind_(kind), payload_(std::move(text)) {}

    Kind kind_ = Kind::idle;
    std::variant<std::monostate, Deadline, QString> payload_;
};

Q_DECLARE_METATYPE(PairStage)
