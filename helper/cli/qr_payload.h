#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace KivoSeltraPairCLI {

// The compact QR payload for the KivoTazu app from a pairing record. Throws
// KivoCloudError.
std::string buildKivoTazuQRJSON(const Json& record, const std::string& sdkToken);

// Reads "pairing.json" from stateDir and prints the "KIVOTAZU_QR_JSON=" line.
// Throws KivoCloudError.
void emitKivoTazuQRFromStateDir(const std::filesystem::path& stateDir, const std::string& sdkToken);

// Reads a JSON object file; nullopt when it cannot be read, is not JSON or is not
// an object.
std::optional<Json> readJSONObjectFile(const std::filesystem::path& file);

}  // namespace KivoSeltraPairCLI
