#include "updater/run.h"

#include <cstdio>

#include "platform/platform.h"
#include "profiles/profile.h"
#include "serial/serial_port.h"
#include "updater/command_line.h"
#include "updater/hand_over.h"
#include "updater/image_buffer.h"
#include "updater/port_list.h"
#include "updater/port_prompt.h"
#include "updater/transfer.h"
#include "updater/upgrade_image.h"
#include "updater/version.h"

namespace update {

namespace {

// puts adds the second line end: the banner is followed by one empty line.
constexpr char kBanner[] = "update v" UPDATE_VERSION " - Copyright (C) 2026 The update authors\n";

constexpr int kFailure = -1;

// The end of every row that closes the upgrade file: the file closed, the pause prompt, the
// status. The port is closed after this, when the run driver's SerialPort goes out of scope.
int CloseFileAndPause(std::FILE* file, int status) {
    std::fclose(file);
    PausePrompt();
    return status;
}

// Every run that gets past the opening of the upgrade file: the port exists from here to the
// end, and its destruction closes it last, after the pause prompt.
int RunWithFile(std::FILE* file, const char* portText, ImageBuffer& image) {
    SerialPort port;
    char line[kLineBufferSize];
    if (portText == nullptr) {
        if constexpr (profile::kPortPrompt) {
            std::printf("Serial port number/name? ");
            portText = ReadPortText(line, stdin);
            if (portText == nullptr) {
                // Row 3: the upgrade file is left to the end of the program, and no pause.
                std::printf("No ports specified, exiting...\n");
                return 0;
            }
        } else {
            portText = profile::kDefaultPortText;
        }
    }
    char portNameBuffer[kPortNameSize];
    const char* portName = profile::PortNameFor(portText, portNameBuffer);
    const char* label = profile::kMessagesShowPortName ? portName : port.path;

    (void)port.Open(portName, profile::kBaudRate, profile::kFirstOpenTimeoutMs);
    if (port.handle == INVALID_HANDLE_VALUE) {
        std::printf("Error: %s in use or does not exist.\n", label);
        return CloseFileAndPause(file, kFailure);
    }
    std::printf("%s opened.\n", label);

    switch (HandOverToLoader(port, portName, label, image)) {
        case HandOverResult::kAccepted:
            break;
        case HandOverResult::kReplyTooLong:
            // Row 5: nothing of its own; the upgrade file is left to the end of the program.
            PausePrompt();
            return kFailure;
        case HandOverResult::kLoaderFailed:
            return CloseFileAndPause(file, kFailure);
    }

    // The upgrade file's stream buffer, so that loading allocates nothing. The file is first
    // read here, and every way out from here closes it before this buffer goes out of scope.
    char fileBuffer[4096];
    std::setvbuf(file, fileBuffer, _IOFBF, sizeof fileBuffer);
    std::uint32_t length = 0;
    // Refused before any record, so that success is claimed only for the file's whole image.
    const ImageCheck check = LoadUpgradeImage(file, image, &length) ? CheckImage(image, length)
                                                                     : ImageCheck::kExceedsBuffer;
    if (check != ImageCheck::kSendable) {
        std::printf("\n%s\n", RefusalMessage(check));
        return CloseFileAndPause(file, kFailure);
    }

    if (TransferImage(port, image, length) != TransferResult::kUpdated) {
        return CloseFileAndPause(file, kFailure);
    }
    std::fclose(file);
    std::printf("Target updated successfully.\n");
    PausePrompt();
    return 0;
}

}  // namespace

int RunUpdate(int argc, char** argv) {
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // --help, --version or --list alone: the text on standard output and nothing else, no pause.
    if (const InfoRequest request = InfoRequestOf(argc, argv); request != InfoRequest::kNone) {
        const std::string text = request == InfoRequest::kList ? PortListText(ListPorts()) : InfoText(request);
        return std::fputs(text.c_str(), stdout) < 0 ? kFailure : 0;
    }
    std::puts(kBanner);

    const CommandLine commandLine = ParseCommandLine(argc, argv);
    if (commandLine.usageError) {
        std::puts(kUsage);
        PausePrompt();
        return kFailure;
    }

    std::FILE* file = commandLine.fileName != nullptr ? std::fopen(commandLine.fileName, "rb") : nullptr;
    // A folder is no upgrade file: refused here, before the board is put into its loader.
    if (file != nullptr && StreamIsFolder(file)) {
        std::fclose(file);
        file = nullptr;
    }
    if (file == nullptr) {
        std::printf("Error: File '%s' not found.\n",
                    commandLine.fileName != nullptr ? commandLine.fileName : "(null)");
        PausePrompt();
        return kFailure;
    }

    // Reserved once for the whole run; no allocation happens after this point.
    static_assert(sizeof(ImageBuffer) == kImageBufferSize, "the image buffer is 128 KiB");
    ImageBuffer image;
    return RunWithFile(file, commandLine.portText, image);
}

}  // namespace update
