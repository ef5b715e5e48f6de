/*
 * Loads the known-answer vectors on first use and hands out the same parsed object afterwards; if
 * loading throws, the next call tries again.
 */
#include "support/protocol_vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

const Json& protocolVectors() {
    static const Json vectors = [] {
        std::ifstream in(testDataPath("pairing-v5.json"));
        if (!in)
            throw std::runtime_error("pairing-v5.json missing");
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }();
    return vectors;
}
