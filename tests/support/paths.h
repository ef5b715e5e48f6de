#pragma once

#include <string>

// Where the tests find what they run and read. The build tree is KIVO_BUILD_DIR
// (CTest sets it), else the one the tests were built in.
std::string buildDirectory();
// The helper as installed in the build tree.
std::string helperPath();
// A program of the build tree's bin/ (kivo-ble-sim, kivo-cloud-sim...).
std::string toolPath(const std::string& name);
// A file of the shared test data (tests/data).
std::string testDataPath(const std::string& name);
