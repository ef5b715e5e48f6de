#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The phone's chunking of messages on GATT: FE, index, total, payload.
namespace KivoMobile {

using Bytes = std::vector<std::uint8_t>;

// Payload bytes per chunk for an ATT MTU.
int chunkPayloadSize(int mtu);
// Empty when the message needs more than 255 chunks.
std::vector<Bytes> splitMessage(const Bytes& message, int mtu);

// Joins received notification values. A value that is not a chunk (shorter
// than three bytes or not starting with FE) is a whole message by itself.
class MessageJoiner {
  public:
    explicit MessageJoiner(std::size_t limit = 8192) : limit_(limit) {}
    std::optional<Bytes> push(const Bytes& value);
    void clear();
    bool empty() const { return expected_ == 0 && parts_.empty(); }

  private:
    std::size_t limit_;
    Bytes parts_;
    int expected_ = 0;  // chunk count of the message being joined
    int have_ = 0;      // chunks joined so far
};

}  // namespace KivoMobile
