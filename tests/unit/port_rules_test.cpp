// The two rules that turn a port text into the name of a port: the device path rule of the
// current profile and the port name rule of the first release. Both are plain text work.
#include "profiles/port_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const std::string kPrefix = "\\\\.\\";

// A buffer with guard bytes on both sides, so that a write past either end shows.
template <std::size_t N>
struct Guarded {
    char before[16];
    char buffer[N];
    char after[16];
    Guarded() {
        std::memset(before, 0x5A, sizeof before);
        std::memset(buffer, 0x77, sizeof buffer);
        std::memset(after, 0x5A, sizeof after);
    }
    bool Intact() const {
        for (std::size_t i = 0; i < sizeof before; ++i)
            if (before[i] != 0x5A || after[i] != 0x5A) return false;
        return true;
    }
};

std::string DevicePath(const std::string& portText) {
    Guarded<update::kPathSize> room;
    update::FormDevicePath(room.buffer, portText.c_str());
    EXPECT_TRUE(room.Intact()) << "path overrun for port text '" << portText << "'";
    EXPECT_NE(std::memchr(room.buffer, '\0', sizeof room.buffer), nullptr) << "path not terminated";
    return room.buffer;
}

TEST(DevicePathRule, Table) {
    const std::string comIn300 = std::string(100, 'x') + "COM" + std::string(197, 'y');
    const std::string digits300(300, '7');
    const struct {
        std::string portText;
        std::string portPart;
    } cases[] = {
        {"3", "COM3"},
        {"03", "COM03"},
        {" 7", "COM 7"},
        {"-1", "COM-1"},
        {"+5", "COM+5"},
        {"12ab", "COM12ab"},
        {"3x", "COM3x"},
        {"\t\n 9", "COM\t\n 9"},
        {"COM3", "COM3"},
        {"MYCOM", "MYCOM"},
        {"com3", "com3"},
        {"ttyX", "ttyX"},
        {"ttyUSB0", "ttyUSB0"},
        {"+", "+"},
        {"- 1", "- 1"},
        {"", "COM"},
        {"   ", "COM   "},
        {" \t\n\v\f\r", "COM \t\n\v\f\r"},
        // A text that already begins with the prefix gets it a second time.
        {kPrefix + "COM3", kPrefix + "COM3"},
        {kPrefix + "ttyS1", kPrefix + "ttyS1"},
        {"rfc2217://127.0.0.1:4000", "rfc2217://127.0.0.1:4000"},
        {"socket://[::1]:4001", "socket://[::1]:4001"},
        // Cut so that the whole path is 255 characters and its terminator.
        {comIn300, comIn300.substr(0, 251)},
        {digits300, "COM" + digits300.substr(0, 248)},
    };
    for (const auto& c : cases) {
        const std::string path = DevicePath(c.portText);
        EXPECT_EQ(path, kPrefix + c.portPart) << "port text '" << c.portText << "'";
    }
    EXPECT_EQ(DevicePath(comIn300).size(), 255u);
    EXPECT_EQ(DevicePath(digits300).size(), 255u);
}

std::string PortName(const std::string& portText, bool* isPortText = nullptr) {
    Guarded<update::kPortNameSize> room;
    const char* name = update::FormPortName(room.buffer, portText.c_str());
    EXPECT_TRUE(room.Intact()) << "port name buffer overrun for port text '" << portText << "'";
    EXPECT_NE(std::memchr(room.buffer, '\0', sizeof room.buffer), nullptr);
    if (isPortText != nullptr) *isPortText = name == portText.c_str();
    return name;
}

TEST(PortNameRule, Table) {
    const std::string letters20 = "abcdefghijklmnopqrst";
    const std::string com30 = "xxxxxxxxxxxxCOMxxxxxxxxxxxxxxx";
    const struct {
        std::string portText;
        std::string portName;
    } cases[] = {
        {"1", "COM1"},  // the default port text
        {"3", "COM3"},
        {"03", "COM3"},
        {" 7", "COM7"},
        {"\t\n\v\f\r 8", "COM8"},
        {"+5", "COM5"},
        {"-1", "COM-1"},
        {"0", "COM0"},
        {"-0", "COM0"},
        {"000", "COM0"},
        {"12ab", "COM12"},
        {"COM3", "COM3"},
        {"MYCOM", "MYCOM"},
        {"com3", "COMcom3"},
        {"ttyX", "COMttyX"},
        {"+", "COM+"},
        {"-", "COM-"},
        {"+-1", "COM+-1"},
        {"", "COM"},
        {"   ", "COM   "},
        {letters20, "COM" + letters20.substr(0, 16)},
        {com30, com30},
        // A leading integer beyond 32 bits saturates.
        {"2147483647", "COM2147483647"},
        {"2147483648", "COM2147483647"},
        {"99999999999", "COM2147483647"},
        {"-2147483648", "COM-2147483648"},
        {"-2147483649", "COM-2147483648"},
        {"-99999999999", "COM-2147483648"},
        {std::string(400, '9'), "COM2147483647"},
        {"00000000000000000000042", "COM42"},
        // A network server's address as it stands, however long; only at the very beginning.
        {"rfc2217://127.0.0.1:4000", "rfc2217://127.0.0.1:4000"},
        {"socket://[::1]:4001", "socket://[::1]:4001"},
        {"rfc2217://a-rather-long-host-name.example:65535", "rfc2217://a-rather-long-host-name.example:65535"},
        {" rfc2217://h:1", "COM rfc2217://h:1"},
        {"RFC2217://h:1", "COMRFC2217://h:1"},
        {"rfc2217:/h:1", "COMrfc2217:/h:1"},
        {"tcp://h:1", "COMtcp://h:1"},
        {"usb:vid=0403,serial=" + std::string(100, 'x'), "usb:vid=0403,serial=" + std::string(100, 'x')},
        {"USB:serial=1", "COMUSB:serial=1"},
        {" usb:serial=1", "COM usb:serial=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortName(c.portText), c.portName) << "port text '" << c.portText << "'";
    }
}

TEST(PortNameRule, TextHoldingComIsPassedOnItselfUncut) {
    const std::string com300 = std::string(150, 'a') + "COM" + std::string(147, 'b');
    bool isPortText = false;
    EXPECT_EQ(PortName(com300, &isPortText), com300);
    EXPECT_TRUE(isPortText) << "a port text holding COM is the port name itself";
    EXPECT_EQ(PortName("ttyX", &isPortText), "COMttyX");
    EXPECT_FALSE(isPortText);
}

}  // namespace
