#pragma once

#include "core/json.h"

// Overwrites every string in a JSON value (keys stay) when dropped: parsed
// requests and built records carry tokens.
class KivoJsonWipe {
  public:
    explicit KivoJsonWipe(Json* value) : value_(value) {}
    ~KivoJsonWipe() {
        if (value_ != nullptr)
            KivoJson::wipeStrings(*value_);
    }
    KivoJsonWipe(const KivoJsonWipe&) = delete;
    KivoJsonWipe& operator=(const KivoJsonWipe&) = delete;

  private:
    Json* value_;
};
