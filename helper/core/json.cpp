#include "core/json.h"

#include <openssl/crypto.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/secure_bytes.h"

namespace KivoJson {
namespace {

// Checks the nesting only; the values themselves are not built.
class DepthCheck final : public nlohmann::json_sax<Json> {
  public:
    explicit DepthCheck(std::size_t maxDepth) : maxDepth_(maxDepth) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& text) override { return wipe(text); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t& text) override { return wipe(text); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool enter() { return ++depth_ <= maxDepth_; }
    bool leave() {
        --depth_;
        return true;
    }
    // The check sees the same secrets as the parse that follows.
    static bool wipe(string_t& text) {
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
        return true;
    }

    std::size_t maxDepth_;
    std::size_t depth_ = 0;
};

}  // namespace

Json parseLimited(std::string_view text, std::size_t maxDepth) {
    DepthCheck check(maxDepth);
    bool fits = false;
    try {
        fits = Json::sax_parse(text.begin(), text.end(), &check);
    } catch (const Json::exception&) {
        fits = false;
    }
    if (!fits)
        return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

void wipeStrings(Json& value) noexcept {
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* current = pending.back();
        pending.pop_back();
        if (current->is_string()) {
            auto& text = current->get_ref<std::string&>();
            if (!text.empty())
                OPENSSL_cleanse(text.data(), text.size());
            text.clear();
        } else if (current->is_structured()) {
            for (auto& element : *current) pending.push_back(&element);
        }
    }
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string stringValue(const Json& object, std::string_view key) {
    const std::string* text = stringMember(object, key);
    return text != nullptr ? *text : std::string();
}

std::optional<Json> readObjectFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return std::nullopt;
    const SecureString text(std::string(std::istreambuf_iterator<char>(stream), {}));
    if (stream.bad())
        return std::nullopt;
    return parseObject(text.str());
}

std::optional<Json> parseObject(std::string_view text) {
    Json parsed = parseLimited(text);
    if (!parsed.is_object()) {
        wipeStrings(parsed);
        return std::nullopt;
    }
    return parsed;
}

}  // namespace KivoJson
