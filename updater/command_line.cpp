#include "updater/command_line.h"

#include <cstring>

#include "profiles/profile.h"
#include "updater/version.h"

namespace update {

const char kUsage[] =
    "usage: update <filename.ext> [-COMx] \n\n"
    "  filename.ext    File containing flash upgrade buffer.\n"
    "  -COM x          Communications port number, default 1 (COM1)\n";

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line{argc <= 1, nullptr, nullptr};
    for (int i = 1; i < argc && !line.usageError; ++i) {
        // "-COM" takes the next argument, whatever it holds; as the last argument it is a name.
        if (std::strcmp(argv[i], "-COM") == 0 && i + 1 < argc) {
            line.portText = argv[++i];
        } else if (line.fileName != nullptr) {
            line.usageError = true;  // a second file name: the rest is not looked at
        } else {
            line.fileName = argv[i];
        }
    }
    return line;
}

namespace {

// The forms of the port text, as this build names ports on this system: the usage text above is
// the program's own of old, and these lines say what the build in hand does with -COM.
#ifdef _WIN32
constexpr char kPortFormsCurrent[] =
    "The port after -COM (without -COM the program asks: Serial port number/name?):\n"
    "  -COM 3                      COM3, opened as \\\\.\\COM3\n"
    "  -COM COM10                  a name that holds COM, as it is: \\\\.\\COM10\n"
    "  -COM CNCA0                  any other device name: \\\\.\\CNCA0\n";
constexpr char kPortFormsFirstRelease[] =
    "The port after -COM (without -COM the port is COM1):\n"
    "  -COM 3                      COM3 (so are 03 and 3x), opened as \\\\.\\COM3\n"
    "  -COM COM10                  a name that holds COM, as it is: \\\\.\\COM10\n";
constexpr char kHelpWords[] = "  --help, /?                  this text\n";
#else
constexpr char kPortFormsCurrent[] =
    "The port after -COM (without -COM the program asks: Serial port number/name?):\n"
    "  -COM 1                      COM1, the device /dev/ttyS0 (COM n is /dev/ttyS<n-1>)\n"
    "  -COM ttyUSB0                a device under /dev: /dev/ttyUSB0\n"
    "  -COM /dev/serial/by-id/...  a device path, as it is\n";
constexpr char kPortFormsFirstRelease[] =
    "The port after -COM (without -COM the port is COM1):\n"
    "  -COM 1                      COM1 (so are 01 and 1x), the device /dev/ttyS0\n"
    "                              (COM n is /dev/ttyS<n-1>)\n"
    "  -COM /tmp/COM-usb0          a path that holds COM, as it is (a link to a device)\n";
constexpr char kHelpWords[] = "  --help                      this text\n";
#endif
constexpr char kNetworkForms[] =
    "  -COM rfc2217://HOST:PORT    a network serial server (RFC 2217, such as ser2net)\n"
    "  -COM socket://HOST:PORT     a serial server's raw TCP port\n"
    "  -COM usb:serial=A10KZ3XY    a USB port by its identity, followed when its number changes\n";
constexpr char kListWords[] = "  --list                      the serial ports, with the usb: text of each USB port\n";
constexpr char kVersionWords[] = "  --version                   the program's name and version\n";

constexpr char kVersion[] = "update " UPDATE_VERSION "\n";

// The help text, put together once: the usage text, then the port forms and the two requests.
struct HelpText {
    char text[1024];
    HelpText() {
        const char* const parts[] = {kUsage,        "\n", profile::kFirstRelease ? kPortFormsFirstRelease : kPortFormsCurrent,
                                     kNetworkForms, "\n", kHelpWords, kListWords, kVersionWords};
        text[0] = '\0';
        for (const char* part : parts) std::strncat(text, part, sizeof text - std::strlen(text) - 1);
    }
};

}  // namespace

InfoRequest InfoRequestOf(int argc, char** argv) {
    if (argc != 2) return InfoRequest::kNone;
    const char* word = argv[1];
    if (std::strcmp(word, "--help") == 0) return InfoRequest::kHelp;
#ifdef _WIN32
    if (std::strcmp(word, "/?") == 0) return InfoRequest::kHelp;
#endif
    if (std::strcmp(word, "--version") == 0) return InfoRequest::kVersion;
    if (std::strcmp(word, "--list") == 0) return InfoRequest::kList;
    return InfoRequest::kNone;
}

const char* InfoText(InfoRequest request) {
    switch (request) {
        case InfoRequest::kHelp: {
            static const HelpText help;
            return help.text;
        }
        case InfoRequest::kVersion:
            return kVersion;
        case InfoRequest::kList:
        case InfoRequest::kNone:
            break;
    }
    return "";
}

}  // namespace update
