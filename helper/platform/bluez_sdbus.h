#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/unique_fd.h"

// Owners for the sd-bus and sd-event handles of the helper's platform layer
// (and of the simulator that stands in for bluetoothd).

struct SdBusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusCloser>;

struct SdBusSlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SdBusSlotPtr = std::unique_ptr<sd_bus_slot, SdBusSlotUnref>;

struct SdBusMessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

struct SdEventSourceUnref {
    void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using SdEventSourcePtr = std::unique_ptr<sd_event_source, SdEventSourceUnref>;

struct SdEventUnref {
    void operator()(sd_event* event) const { sd_event_unref(event); }
};
using SdEventPtr = std::unique_ptr<sd_event, SdEventUnref>;

// Takes a new reference to a message (the caller keeps its own).
inline SdBusMessagePtr retainMessage(sd_bus_message* message) {
    return SdBusMessagePtr(sd_bus_message_ref(message));
}

// An sd_bus_error that frees itself.
class SdBusError {
  public:
    SdBusError() = default;
    SdBusError(const SdBusError&) = delete;
    SdBusError& operator=(const SdBusError&) = delete;
    ~SdBusError() { sd_bus_error_free(&error_); }

    sd_bus_error* get() { return &error_; }
    bool isSet() const { return sd_bus_error_is_set(&error_) > 0; }
    std::string name() const { return error_.name ? error_.name : ""; }
    std::string message() const { return error_.message ? error_.message : ""; }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// One row of a table that reads an a{sv} dictionary: where the value of key
// goes when its variant holds the type of the target ("o" counts as a string).
// present, when given, is set once the key was read. Other keys are skipped.
struct DictField {
    using Target = std::variant<bool*, std::string*, std::uint16_t*, std::vector<std::string>*,
                                std::vector<std::uint8_t>*>;
    const char* key;
    Target target;
    bool* present = nullptr;
};

namespace SdBusDict {

// Reads the variant's content into field's target when the types agree; 0 when
// they do not (the caller skips the value).
inline int readInto(sd_bus_message* m, std::string_view contents, const DictField& field) {
    if (auto* const* b = std::get_if<bool*>(&field.target); b && contents == "b") {
        int value = 0;
        const int r = sd_bus_message_read_basic(m, 'b', &value);
        if (r > 0)
            **b = value != 0;
        return r;
    }
    if (auto* const* s = std::get_if<std::string*>(&field.target);
        s && (contents == "s" || contents == "o")) {
        const char* value = nullptr;
        const int r = sd_bus_message_read_basic(m, contents[0], &value);
        if (r > 0)
            **s = value;
        return r;
    }
    if (auto* const* q = std::get_if<std::uint16_t*>(&field.target); q && contents == "q")
        return sd_bus_message_read_basic(m, 'q', *q);
    if (auto* const* strv = std::get_if<std::vector<std::string>*>(&field.target);
        strv && contents == "as") {
        char** values = nullptr;
        const int r = sd_bus_message_read_strv(m, &values);
        (*strv)->clear();
        for (char** v = values; v && *v; ++v) {
            (*strv)->emplace_back(*v);
            std::free(*v);
        }
        std::free(values);
        return r < 0 ? r : 1;
    }
    if (auto* const* bytes = std::get_if<std::vector<std::uint8_t>*>(&field.target);
        bytes && contents == "ay") {
        const void* data = nullptr;
        std::size_t size = 0;
        const int r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r >= 0) {
            const auto* begin = static_cast<const std::uint8_t*>(data);
            (*bytes)->assign(begin, begin + size);
        }
        return r < 0 ? r : 1;
    }
    return 0;
}

}  // namespace SdBusDict

// Reads one a{sv} dictionary through a table of fields.
inline int readDictionary(sd_bus_message* m, std::initializer_list<DictField> fields) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        r = sd_bus_message_read_basic(m, 's', &key);
        if (r >= 0)
            r = sd_bus_message_peek_type(m, nullptr, &contents);
        if (r < 0)
            return r;
        const DictField* field = nullptr;
        for (const auto& f : fields) {
            if (std::strcmp(f.key, key) == 0)
                field = &f;
        }
        if (!field) {
            r = sd_bus_message_skip(m, "v");
        } else {
            r = sd_bus_message_enter_container(m, 'v', contents);
            int read = 0;
            if (r >= 0)
                r = read = SdBusDict::readInto(m, contents, *field);
            if (r >= 0 && read == 0)
                r = sd_bus_message_skip(m, contents);
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
            if (r >= 0 && read > 0 && field->present)
                *field->present = true;
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// Reads the a{sa{sv}} of GetManagedObjects and InterfacesAdded: each interface
// name goes to read, which consumes its a{sv} (readDictionary, or skip).
template <typename ReadInterface>
int readInterfaces(sd_bus_message* m, ReadInterface&& read) {
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* interface = nullptr;
        r = sd_bus_message_read_basic(m, 's', &interface);
        if (r >= 0)
            r = read(std::string(interface));
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}
