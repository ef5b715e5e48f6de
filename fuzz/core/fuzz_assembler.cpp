// Feeds arbitrary values to the chunk assembler, then checks that any message
// round-trips through encodeChunks and the assembler at an MTU the input picks.
#include <cstdlib>

#include "core/chunk_framing.h"
#include "core/pairing_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int maxBytes = (data[0] & 1) ? KivoBLEFraming::maxMessageBytes : data[0];
    KivoBLEChunkAssembler assembler(maxBytes);

    // Values: one length byte, then that many bytes.
    std::size_t i = 1;
    while (i < size) {
        const std::size_t length = std::min<std::size_t>(data[i], size - i - 1);
        const Bytes value(data + i + 1, data + i + 1 + length);
        i += 1 + length;
        const std::optional<Bytes> message = assembler.feed(value);
        if (message && message->size() > static_cast<std::size_t>(std::max(maxBytes, 0)) &&
            !(value.size() < 3 || value[0] != KivoBLEFraming::chunkMagic)) {
            std::abort();  // a reassembled message beyond the limit
        }
    }

    const Bytes whole(data + 1, data + size);
    const int mtu = static_cast<int>(data[0]) - 20;
    std::vector<Bytes> chunks;
    try {
        chunks = KivoBLEFraming::encodeChunks(whole, mtu);
    } catch (const KivoPairingError&) {
        return 0;
    }
    KivoBLEChunkAssembler fresh;
    std::optional<Bytes> out;
    for (const Bytes& chunk : chunks) {
        if (chunk.size() > static_cast<std::size_t>(KivoBLEFraming::maxPacketBytes))
            std::abort();
        out = fresh.feed(chunk);
    }
    if (whole.size() <= static_cast<std::size_t>(KivoBLEFraming::maxMessageBytes) &&
        (!out || *out != whole)) {
        std::abort();
    }
    return 0;
}
