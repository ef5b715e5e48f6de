#pragma once

#include <stdexcept>
#include <string>

// The pairing core's error: a status code text reported to the phone.
class KivoPairingError : public std::runtime_error {
  public:
    explicit KivoPairingError(std::string status)
        : std::runtime_error(status), status_(std::move(status)) {}
    const std::string& status() const { return status_; }
    bool operator==(const KivoPairingError& other) const { return status_ == other.status_; }

  private:
    std::string status_;
};
