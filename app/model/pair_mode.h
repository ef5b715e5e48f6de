#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>

// The app's two flows: cloud auto-pairing and QR handoff.
enum class PairMode { kivoNimbo, kivoTazu };

namespace PairModes {

inline constexpr std::array<PairMode, 2> allCases{PairMode::kivoNimbo, PairMode::kivoTazu};

// "kivoNimbo" or "kivoTazu".
QString rawValue(PairMode mode);
// Exact, case-sensitive match of a raw value; anything else gives none.
std::optional<PairMode> fromRawValue(const QString& raw);

}  // namespace PairModes

// Modes hash as their raw value.
inline size_t qHash(PairMode mode, size_t seed = 0) noexcept {
    return qHash(PairModes::rawValue(mode), seed);
}

template <>
struct std::hash<PairMode> {
    size_t operator()(PairMode mode) const noexcept { return qHash(mode); }
};

Q_DECLARE_METATYPE(PairMode)
