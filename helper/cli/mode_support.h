#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/crypto_helpers.h"

class SdEventMainQueue;

namespace KivoSeltraPairCLI {

// override trimmed, when that leaves something; otherwise fallback.
std::string chooseName(const std::optional<std::string>& override, const std::string& fallback);

// Runs the Bluetooth peripheral until provisioning, a Bluetooth failure or the
// time-out ends the process. With onPaired (cloud and QR modes) success is
// handed to it; without it (local mode) provisioning ends the process itself.
[[noreturn]] void runBluetoothPairing(SdEventMainQueue& queue, const std::string& sdkToken,
                                      const std::filesystem::path& stateDir,
                                      const std::string& localName,
                                      const std::optional<KivoIdentity>& identity,
                                      double timeoutSeconds, std::function<void()> onPaired);

}  // namespace KivoSeltraPairCLI
