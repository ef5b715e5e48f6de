#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace KivoSeltraPairCLI {

// Why no QR payload could be made: one text, shown behind "ERROR: ". It never
// carries a token.
class KivoQRError : public std::runtime_error {
  public:
    explicit KivoQRError(const std::string& message) : std::runtime_error(message) {}
};

// The compact QR payload for the KivoTazu app from a pairing record. Throws
// KivoQRError.
std::string buildKivoTazuQRJSON(const Json& record, const std::string& sdkToken);

// Reads "pairing.json" from stateDir and prints the "KIVOTAZU_QR_JSON=" line.
// Throws KivoQRError.
void emitKivoTazuQRFromStateDir(const std::filesystem::path& stateDir, const std::string& sdkToken);

}  // namespace KivoSeltraPairCLI
