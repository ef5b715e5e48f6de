#include "support/paths.h"

#include <cstdlib>
#include <stdexcept>

std::string buildDirectory() {
    const char* dir = std::getenv("KIVO_BUILD_DIR");
    if (dir == nullptr)
        throw std::runtime_error("KIVO_BUILD_DIR is not set (run the tests through ctest)");
    return dir;
}

std::string helperPath() {
    return buildDirectory() + "/libexec/KivoNimboPair/kivoseltra-pair";
}

std::string toolPath(const std::string& name) {
    return buildDirectory() + "/bin/" + name;
}

std::string testDataPath(const std::string& name) {
    return std::string(KIVO_TEST_DATA_DIR) + "/" + name;
}
