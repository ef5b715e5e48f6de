#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"

// Messages travel over GATT cut into chunks: FE, index, total, then a slice of
// the message. A value that does not start with FE is one whole, unframed message.
namespace KivoBLEFraming {

constexpr std::uint8_t chunkMagic = 0xFE;
constexpr int headerBytes = 3;
constexpr int maxPacketBytes = 160;
constexpr int maxChunks = 255;
constexpr int maxMessageBytes = 8192;

// Payload bytes per chunk for an ATT MTU (3 bytes of ATT overhead, 3 of header).
int payloadSize(int mtu);

// The chunks of data in sending order; an empty message is the single chunk FE 00 01.
// Throws KivoPairingError("error_payload_too_large") beyond maxChunks chunks.
std::vector<Bytes> encodeChunks(const Bytes& data, int mtu = 23);

}  // namespace KivoBLEFraming

// Puts chunks back together. Lost, repeated, reordered or oversized input drops
// the message being built silently; the sender's next message starts afresh.
class KivoBLEChunkAssembler {
  public:
    explicit KivoBLEChunkAssembler(int maxBytes = KivoBLEFraming::maxMessageBytes);

    // A complete message, or nothing while more chunks are needed or after a drop.
    std::optional<Bytes> feed(const Bytes& value);
    void reset();

    int maxBytes() const { return maxBytes_; }
    bool idle() const { return total_ == 0 && next_ == 0 && buf_.empty(); }

  private:
    int maxBytes_;
    Bytes buf_;
    int total_ = 0;
    int next_ = 0;
};
