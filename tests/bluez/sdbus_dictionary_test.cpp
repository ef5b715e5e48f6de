// The a{sv} reader that both the backend and the simulator use on bluetoothd's
// options and properties, on messages built and sealed without a connection.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bluez_sdbus.h"

namespace {

// Each test builds a message with message(), reads the dictionary with readDictionary() and then
// uses trailing() to check that the reader stopped exactly behind the dictionary, ready for the
// next argument.
class DictionaryTest : public ::testing::Test {
  protected:
    // A connection over a socket pair that never authenticates: enough to
    // build messages.
    DictionaryTest() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_.reset(fds[1]);
        sd_bus* bus = nullptr;
        EXPECT_GE(sd_bus_new(&bus), 0);
        bus_.reset(bus);
        // The bus uses this one end for both input and output, while peer_ keeps the other end
        // open.
        EXPECT_GE(sd_bus_set_fd(bus, fds[0], fds[0]), 0);
        EXPECT_GE(sd_bus_start(bus), 0);
    }

    // A method call whose body is one a{sv} (filled by append) followed by a
    // trailing string, sealed and rewound for reading.
    template <typename Append>
    SdBusMessagePtr message(Append&& append) {
        sd_bus_message* raw = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(bus_.get(), &raw, "org.bluez", "/", "x.y", "Z"),
                  0);
        // From here m owns the message, and raw remains a plain alias for the calls below.
        SdBusMessagePtr m(raw);
        EXPECT_GE(sd_bus_message_open_container(raw, 'a', "{sv}"), 0);
        append(raw);
        EXPECT_GE(sd_bus_message_close_container(raw), 0);
        EXPECT_GE(sd_bus_message_append(raw, "s", "after"), 0);
        // A message can only be read once it is sealed. Sending would normally do that, so the
        // cookie 1 and the timeout 0 are given by hand. The rewind then goes back to the start of
        // the whole body, not just of the current container.
        EXPECT_GE(sd_bus_message_seal(raw, 1, 0), 0);
        EXPECT_GE(sd_bus_message_rewind(raw, 1), 0);
        return m;
    }

    // A failed read gives an empty string, so the comparison with "after" fails instead of using a
    // null pointer. The text is copied, as the pointer refers to memory of the message.
    static std::string trailing(sd_bus_message* m) {
        const char* text = nullptr;
        return sd_bus_message_read_basic(m, 's', &text) > 0 ? text : "";
    }

    // Members are destroyed in reverse order of declaration, so bus_ has to stay above peer_.
    SdBusPtr bus_;
    // Closed first, so that closing the bus does not wait for the peer.
    UniqueFd peer_;
};

TEST_F(DictionaryTest, ReadsTheOptionsOfAWriteAndSkipsTheRest) {
    const std::uint8_t value[] = {1, 2, 3};
    auto m = message([&](sd_bus_message* raw) {
        sd_bus_message_append(raw, "{sv}", "device", "o", "/org/bluez/hci0/dev_01");
        sd_bus_message_append(raw, "{sv}", "link", "s", "LE");
        sd_bus_message_append(raw, "{sv}", "mtu", "q", std::uint16_t(185));
        // The 1 is the entry count of the nested dictionary. No target asks for this key, so the
        // reader has to step over a whole container to reach "Value".
        sd_bus_message_append(raw, "{sv}", "unknown", "a{sv}", 1, "nested", "u", 7u);
        // sd_bus_message_append would want every byte of an array as its own argument, so this
        // entry is opened by hand to use append_array. The containers are closed innermost first,
        // the variant and then the entry.
        sd_bus_message_open_container(raw, 'e', "sv");
        sd_bus_message_append(raw, "s", "Value");
        sd_bus_message_open_container(raw, 'v', "ay");
        sd_bus_message_append_array(raw, 'y', value, sizeof value);
        sd_bus_message_close_container(raw);
        sd_bus_message_close_container(raw);
    });
    std::string device;
    std::uint16_t mtu = 0, offset = 0;
    bool hasOffset = false, hasMtu = false;
    std::vector<std::uint8_t> bytes;
    // The optional third item of a target is a flag telling whether the key was found. "link" and
    // "unknown" are in the message but have no target here.
    ASSERT_GE(readDictionary(m.get(), {{"device", &device},
                                       {"mtu", &mtu, &hasMtu},
                                       {"offset", &offset, &hasOffset},
                                       {"Value", &bytes}}),
              0);
    EXPECT_EQ(device, "/org/bluez/hci0/dev_01");
    EXPECT_EQ(mtu, 185);
    EXPECT_TRUE(hasMtu);
    // "offset" is asked for but not sent: its flag stays false and its value stays as initialized.
    EXPECT_FALSE(hasOffset);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(trailing(m.get()), "after");
}

TEST_F(DictionaryTest, AValueOfAnotherTypeIsSkippedAndNotMarkedPresent) {
    auto m = message([](sd_bus_message* raw) {
        sd_bus_message_append(raw, "{sv}", "Primary", "s", "yes");
        // 185 would fit into 16 bits, but the entry holds a "u" and the target is a 16-bit
        // integer, so the type decides and not the value.
        sd_bus_message_append(raw, "{sv}", "mtu", "u", 185u);
        // The matching entry comes after the two mismatched ones, so reading it shows that a
        // skipped value leaves the reader at the next entry.
        sd_bus_message_append(raw, "{sv}", "Flags", "as", 2, "read", "notify");
    });
    bool primary = false, hasPrimary = false, hasMtu = false;
    std::uint16_t mtu = 0;
    std::vector<std::string> flags;
    // A value of another type is no error: the call still has to succeed.
    ASSERT_GE(readDictionary(
                  m.get(),
                  {{"Primary", &primary, &hasPrimary}, {"mtu", &mtu, &hasMtu}, {"Flags", &flags}}),
              0);
    EXPECT_FALSE(hasPrimary);
    EXPECT_FALSE(hasMtu);
    EXPECT_EQ(flags, (std::vector<std::string>{"read", "notify"}));
    EXPECT_EQ(trailing(m.get()), "after");
}

TEST_F(DictionaryTest, AnEmptyDictionaryLeavesEveryTargetAlone) {
    auto m = message([](sd_bus_message*) {});
    // Starts as true, so that a reader which reset its targets to false would be noticed.
    bool connected = true, hasConnected = false;
    ASSERT_GE(readDictionary(m.get(), {{"Connected", &connected, &hasConnected}}), 0);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(hasConnected);
    EXPECT_EQ(trailing(m.get()), "after");
}

}  // namespace
