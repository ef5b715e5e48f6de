#include "core/chunk_framing.h"

#include <algorithm>

#include "core/pairing_error.h"

namespace KivoBLEFraming {

int payloadSize(int mtu) {
    if (mtu < 4)
        return 17;
    return std::clamp(mtu, 7, 163) - 6;
}

std::vector<Bytes> encodeChunks(const Bytes& data, int mtu) {
    if (data.empty())
        return {Bytes{chunkMagic, 0x00, 0x01}};
    const std::size_t size = static_cast<std::size_t>(payloadSize(mtu));
    const std::size_t count = (data.size() + size - 1) / size;
    if (count > static_cast<std::size_t>(maxChunks)) {
        throw KivoPairingError("error_payload_too_large");
    }
    std::vector<Bytes> chunks;
    chunks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * size;
        const std::size_t end = std::min(begin + size, data.size());
        // Sized once and filled in place (GCC 14 at -O3 misreads a reserve
        // followed by push_back as freeing a pointer into the block).
        Bytes chunk(headerBytes + (end - begin));
        chunk[0] = chunkMagic;
        chunk[1] = static_cast<std::uint8_t>(i);
        chunk[2] = static_cast<std::uint8_t>(count);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(begin),
                  data.begin() + static_cast<std::ptrdiff_t>(end), chunk.begin() + headerBytes);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

}  // namespace KivoBLEFraming

KivoBLEChunkAssembler::KivoBLEChunkAssembler(int maxBytes) : maxBytes_(maxBytes) {}

void KivoBLEChunkAssembler::reset() {
    buf_.clear();
    total_ = 0;
    next_ = 0;
}

std::optional<Bytes> KivoBLEChunkAssembler::feed(const Bytes& value) {
    if (value.size() < static_cast<std::size_t>(KivoBLEFraming::headerBytes) ||
        value[0] != KivoBLEFraming::chunkMagic) {
        return value;
    }
    const int index = value[1];
    const int total = value[2];
    const std::size_t payload = value.size() - KivoBLEFraming::headerBytes;

    if (total == 0) {
        reset();
        return std::nullopt;
    }
    // Index 0 always starts a new message and throws away a half-built one.
    if (index == 0 || total != total_) {
        reset();
        total_ = total;
    }
    if (index != next_ || index >= total_) {
        reset();
        return std::nullopt;
    }
    if (maxBytes_ < 0 || buf_.size() + payload > static_cast<std::size_t>(maxBytes_)) {
        reset();
        return std::nullopt;
    }
    if (buf_.empty() && index == 0) {
        // A message's size is bounded by total chunks of at most one GATT value each;
        // reserving once keeps appends linear.
        buf_.reserve(std::min<std::size_t>(static_cast<std::size_t>(maxBytes_),
                                           static_cast<std::size_t>(total) * value.size()));
    }
    buf_.insert(buf_.end(), value.begin() + KivoBLEFraming::headerBytes, value.end());
    next_ = index + 1;
    if (next_ < total_)
        return std::nullopt;
    Bytes message = std::move(buf_);
    reset();
    return message;
}
