#include "model/pair_mode.h"

namespace PairModes {

QString rawValue(PairMode mode) {
    switch (mode) {
        case PairMode::kivoNimbo:
            return QStringLiteral("kivoNimbo");
        case PairMode::kivoTazu:
            return QStringLiteral("kivoTazu");
    }
    return {};
}

std::optional<PairMode> fromRawValue(const QString& raw) {
    for (const PairMode mode : allCases) {
        if (rawValue(mode) == raw) {
            return mode;
        }
    }
    return std::nullopt;
}

}  // namespace PairModes
