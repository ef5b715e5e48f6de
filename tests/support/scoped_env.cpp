/*
 * Changes environment variables and puts the old values back in the destructor, working from a
 * list filled by set().
 */
#include "support/scoped_env.h"

#include <stdlib.h>

#include <algorithm>

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    const bool known = std::any_of(saved_.begin(), saved_.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    // Only the first change records a value; a second set() of the same name would otherwise save
    // the test's own value as the original.
    if (!known) {
        const char* old = ::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    put(name, value);
}
