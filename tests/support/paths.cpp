#include "support/paths.h"

#include <cstdlib>

std::string buildDirectory() {
    // CTest sets it; a test run by hand uses the tree it was built in.
    const char* dir = std::getenv("KIVO_BUILD_DIR");
    return dir != nullptr ? dir : KIVO_DEFAULT_BUILD_DIR;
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
