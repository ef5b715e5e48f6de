#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sets (a value) or removes (nullopt) variables of this process's environment
// and restores them when destroyed. Children started meanwhile inherit them.
// For single-threaded test set-up only.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
        set(name, value);
    }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value);

  private:
    // Each variable's value before its first change, in the order changed.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
