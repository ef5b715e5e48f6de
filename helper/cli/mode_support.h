#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/crypto_helpers.h"

class MainQueue;

namespace KivoSeltraPairCLI {

class KivoRunQueue;

// override trimmed, when that leaves something; otherwise fallback.
std::string chooseName(const std::optional<std::string>& override, const std::string& fallback);

// Runs the queue until something stops it, then ends the process with the
// status it was stopped with: the one way a run ends (a signal still ends the
// process at once, after its wipe). Nothing is torn down first, so the signal
// handlers and the wipe stay in place to the end.
[[noreturn]] void runUntilEnded(MainQueue& queue);

// Runs the Bluetooth peripheral until provisioning, a Bluetooth failure or the
// time-out stops the queue, then ends the process. With onPaired (cloud and QR
// modes) success is handed to it, and it stops the queue when its part is done;
// without it (local mode) provisioning ends the run itself.
[[noreturn]] void runBluetoothPairing(KivoRunQueue& queue, const std::string& sdkToken,
                                      const std::filesystem::path& stateDir,
                                      const std::string& localName,
                                      const std::optional<KivoIdentity>& identity,
                                      double timeoutSeconds, std::function<void()> onPaired);

}  // namespace KivoSeltraPairCLI
