#include "updater/hand_over.h"

#include <cstdio>
#include <cstring>

#include "profiles/profile.h"

namespace update {

namespace {

constexpr char kBootCommand[] = "BOOT\r\n";
constexpr std::uint32_t kBootCommandLength = sizeof(kBootCommand) - 1;
constexpr std::size_t kClearedArea = 1024;
// The greeting (and, in the first release, the boot reply) wraps around this many positions.
constexpr int kGreetingArea = 256;

void ShowByte(std::uint8_t byte) { std::printf("%02X ", byte); }

// Shows the capture's count and its text, which ends at the first zero byte and never goes past
// the textLimit positions that the capture can have filled.
void ShowSummary(int count, const ImageBuffer& image, int textLimit) {
    std::printf("%d: %.*s", count, textLimit, reinterpret_cast<const char*>(image));
}

// Captures the boot reply. False when it grew too long, which ends the run.
bool CaptureBootReply(SerialPort& port, ImageBuffer& image) {
    if constexpr (profile::kBootReplyLimited) {
        int count = 0;
        while (port.Read(image + count, 1) == 1) {
            ShowByte(image[count]);
            if (++count == profile::kBootReplyLimit) return false;
        }
        if (count != 0) ShowSummary(count, image, count);
    } else {
        std::uint8_t count = 0;  // 8 bits: byte k lands at position k mod 256
        while (port.Read(image + count, 1) == 1) {
            ShowByte(image[count]);
            ++count;
        }
        if (count != 0) ShowSummary(count, image, kGreetingArea);
    }
    return true;
}

}  // namespace

HandOverResult HandOverToLoader(SerialPort& port, const char* portName, const char* label,
                                ImageBuffer& image) {
    std::memcpy(image, kBootCommand, kBootCommandLength);
    (void)port.Write(image, kBootCommandLength);
    Sleep(100);

    std::memset(image, 0, kClearedArea);
    if (!CaptureBootReply(port, image)) return HandOverResult::kReplyTooLong;

    port.Close();
    std::printf("%s closed.\n", label);
    Sleep(500);

    // The target restarts into its loader; take the port back as soon as it can be opened.
    while (!port.Open(portName, profile::kBaudRate, profile::kReopenTimeoutMs)) {
        Sleep(200);
        std::printf(".");
    }
    std::printf("%s opened.\n", label);

    std::memset(image, 0, kClearedArea);
    std::uint8_t count = 0;  // 8 bits: greeting byte i lands at position i mod 256
    while (port.Read(image + count, 1) == 1) {
        ShowByte(image[count]);
        ++count;
    }
    if (count == 0) {
        std::printf("\nLoader start failed.\n");
        return HandOverResult::kLoaderFailed;
    }
    ShowSummary(count, image, kGreetingArea);
    if (image[count - 1] != '+') {
        std::printf("\nLoader start failed.\n");
        return HandOverResult::kLoaderFailed;
    }
    return HandOverResult::kAccepted;
}

}  // namespace update
