#include "cli/error_description.h"

#include <new>
#include <system_error>

#include "cli/qr_payload.h"
#include "cloud/cloud_client.h"
#include "core/json.h"
#include "state/state_store.h"

namespace KivoSeltraPairCLI {

std::string describeError(const std::exception& error) {
    if (const auto* cloud = dynamic_cast<const KivoCloudError*>(&error))
        return cloud->message();
    if (dynamic_cast<const KivoQRError*>(&error) != nullptr ||
        dynamic_cast<const KivoStateStoreError*>(&error) != nullptr)
        return error.what();
    // filesystem_error's text adds the paths; the code's text is the system's own.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code().message();
    if (dynamic_cast<const Json::exception*>(&error) != nullptr)
        return "invalid JSON text";
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
        return "out of memory";
    return "unexpected internal error";
}

}  // namespace KivoSeltraPairCLI
