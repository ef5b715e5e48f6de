#pragma once

#include <openssl/crypto.h>

#include "core/json.h"

// Overwrites every string in a JSON value (keys stay) when dropped: parsed
// requests and built records carry tokens.
inline void kivoWipeJsonStrings(Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
        return;
    }
    if (value.is_structured()) {
        for (auto& element : value) kivoWipeJsonStrings(element);
    }
}

class KivoJsonWipe {
  public:
    explicit KivoJsonWipe(Json* value) : value_(value) {}
    ~KivoJsonWipe() {
        if (value_ != nullptr)
            kivoWipeJsonStrings(*value_);
    }
    KivoJsonWipe(const KivoJsonWipe&) = delete;
    KivoJsonWipe& operator=(const KivoJsonWipe&) = delete;

  private:
    Json* value_;
};
