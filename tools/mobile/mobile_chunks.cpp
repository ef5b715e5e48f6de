/*
 * Splits a message into numbered chunks and joins them again. The joiner keeps one partial message
 * between calls and accepts its chunks only in order.
 */
#include "mobile/mobile_chunks.h"

#include <algorithm>

namespace KivoMobile {

int chunkPayloadSize(int mtu) {
    if (mtu < 4)
        return 17;
    // The result stays within 1 to 157: an MTU of 23 gives 17, one of 185 gives 157.
    return std::min(std::max(mtu, 7), 163) - 6;
}

std::vector<Bytes> splitMessage(const Bytes& message, int mtu) {
    if (message.empty())
        return {Bytes{0xFE, 0x00, 0x01}};
    const std::size_t size = static_cast<std::size_t>(chunkPayloadSize(mtu));
    // Rounds up: 40 bytes at 17 per chunk make 3 chunks, of 17, 17 and 6 bytes.
    const std::size_t count = (message.size() + size - 1) / size;
    if (count > 255)
        return {};
    std::vector<Bytes> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes chunk{0xFE, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count)};
        const auto begin = message.begin() + static_cast<std::ptrdiff_t>(i * size);
        const auto end =
            message.begin() + static_cast<std::ptrdiff_t>(std::min(message.size(), (i + 1) * size));
        chunk.insert(chunk.end(), begin, end);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

void MessageJoiner::clear() {
    parts_.clear();
    expected_ = 0;
    have_ = 0;
}

std::optional<Bytes> MessageJoiner::push(const Bytes& value) {
    if (value.size() < 3 || value[0] != 0xFE)
        return value;
    const int index = value[1];
    const int total = value[2];
    if (total == 0) {
        clear();
        return std::nullopt;
    }
    // Index 0 restarts joining, dropping any partial message.
    if (index == 0 || total != expected_) {
        clear();
        expected_ = total;
    }
    // A repeated, skipped or oversized chunk discards the whole partial message; joining resumes
    // at the next index 0.
    if (index != have_ || index >= expected_ || parts_.size() + value.size() - 3 > limit_) {
        clear();
        return std::nullopt;
    }
    parts_.insert(parts_.end(), value.begin() + 3, value.end());
    if (++have_ < expected_)
        return std::nullopt;
    Bytes message = std::move(parts_);
    clear();
    return message;
}

}  // namespace KivoMobile
