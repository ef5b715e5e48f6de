#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/json.h"

// The fixed identity of the device the helper stands in for.
namespace KivoPindoConstants {

inline const std::string serviceUUID = "7fdd3d1c-38ea-46cf-8b46-314ecf5f240c";
inline const std::string rxUUID = "4d593029-28a2-4a6e-a1f0-3c2d5e8f9b01";
inline const std::string txUUID = "d75dc4ca-7b2b-4e9c-8f0a-1d2e3f4a5b6c";
inline const std::string bleLocalName = "KB-mac";
inline const std::string defaultCloudBleName = "KB-mac";
inline const std::string modelId = "kivo-nimbo";
inline const std::string displayName = "KIVO NIMBO";
inline const std::string firmwareVersion = "0.1.0";
// Shown as written; the modes expand the "~".
inline const std::string defaultStateDir = "~/Documents/KivoSeltra/.kivo-state";

// Deployment settings: the build's defaults, or KIVO_API_BASE, KIVO_API_BASE_ALT
// and KIVO_NOISE_HOST when set.
const std::string& defaultAPIBase();
const std::string& alternativeAPIBase();
const std::string& defaultNoiseHost();
const std::set<std::string>& allowedAPIURLs();
const std::set<std::string>& allowedNoiseHosts();

// The name of the first deployment setting of the wrong form, if any.
std::optional<std::string> invalidDeploymentSetting();

bool isHttpsOrigin(const std::string& value);
bool isBareHostName(const std::string& value);

}  // namespace KivoPindoConstants

// The servers the device agrees to talk to.
namespace KivoServerHosts {

bool apiAllowed(const std::string& value);
bool noiseAllowed(const std::string& value);
std::string apiRoot(const std::string& value);
// A VM identifier of 1 to 64 printable ASCII characters, or empty.
std::string sanitizePreferredVM(const Json* value);

}  // namespace KivoServerHosts
