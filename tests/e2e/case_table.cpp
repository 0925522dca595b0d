// The table of end-to-end cases (see cases.h): one row a case, each with the builds it runs on.
#include <cstdio>

#include "cases.h"
#include "console.h"
#include "harness.h"

namespace e2e {

namespace {

using namespace console;

const std::string kSuccess = "Target updated successfully.\n";
const std::string kBootReply = "4F 4B 0D 0A";  // "OK\r\n"
const std::string kGreeting = "4C 44 52 2B";   // "LDR+"
// One record of L = 0, for the runs that are about the hand-over.
const std::string kOneRecord = "00 00 00 00 00\n";

std::string HandOver(const std::string& reply, const std::string& greeting, const std::string& dots = "") {
    return "{port} opened.\n" + reply + "{port} closed.\n" + dots + "{port} opened.\n" + greeting;
}
std::string BootDump() { return Capture("OK\r\n", 4, "OK\r\n"); }
std::string GreetingDump() { return Capture("LDR+", 4, "LDR+"); }

// Hex text of values, one after the other.
std::string Values(const std::vector<int>& values, const std::string& separator) {
    std::string text;
    char value[8];
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::snprintf(value, sizeof value, "%02X", values[i] & 255);
        text += (i == 0 ? "" : separator) + value;
    }
    return text;
}

// Three records, 21 + 4085 + 5 bytes: the middle one is as long as a record gets and carries
// every byte value, 00, 11 (XON) and 13 (XOFF) among them. One value to a line with CR LF line
// ends; the last value has no line end.
std::vector<int> BigImage() {
    std::vector<int> v{0x01};
    for (int i = 0; i < 20; ++i) v.push_back((i * 37 + 5) & 255);
    v.push_back(0xFF);
    for (int i = 0; i < 4084; ++i) v.push_back(i & 255);
    for (int b : {0x00, 0x11, 0x13, 0x00, 0xFF}) v.push_back(b);
    return v;
}

// Two records of 21 bytes and one of 5, on one line: "01 10 11 .. 29 01 30 .. 49 00 A0 B0 C0 D0".
std::string SmallImageText(int records = 3) {
    std::string text = "01";
    for (int i = 10; i <= 29; ++i) text += " " + std::to_string(i);
    if (records >= 2) {
        text += " 01";
        for (int i = 30; i <= 49; ++i) text += " " + std::to_string(i);
    }
    if (records >= 3) text += " 00 A0 B0 C0 D0";
    return text + "\n";
}

std::string Bytes(const std::vector<int>& values) {
    std::string bytes;
    for (int v : values) bytes += static_cast<char>(v);
    return bytes;
}

// A port text that fails the opening at once, as a missing port does.
Case BadAddress(const std::string& name, const std::string& text, double bound = 3) {
    return {name, kCurrent, Line::kNone, {}, "00 00 00 00 00\n", {"image.txt", "-COM", text},
            "Error: " + DevicePath(text) + " in use or does not exist.\n", kExitFailure, true, std::nullopt, bound};
}

// A run that ends before any port is opened, or at the opening of a port that leads nowhere.
Case Early(const std::string& name, unsigned builds, const std::vector<std::string>& args,
           const std::optional<std::string>& input, const std::string& output, int exitCode, bool pause = true) {
    return {name, builds, Line::kNone, {}, "00 00 00 00 00\n", args, output, exitCode, pause, std::nullopt, 0, input};
}

// A run against the target on its serial port: `image.txt -COM {port}`, the pause prompt at the end.
Case Serial(const std::string& name, unsigned builds, const std::vector<std::string>& target, const std::string& image,
            const std::string& output, int exitCode, const std::optional<std::string>& received) {
    return {name, builds, Line::kSerial, target, image, {"image.txt", "-COM", "{port}"}, output, exitCode, true, received};
}

// simtarget's --boot-reply-count pattern: byte i is 'A' + i % 26.
std::string Pattern(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += static_cast<char>('A' + i % 26);
    return out;
}

// Bytes as simtarget's HEX arguments take them.
std::string HexText(const std::string& bytes) {
    std::string hex = Dump(bytes);
    return hex.substr(0, hex.size() - 1);
}

// The greeting is judged by its last byte, at the position its count wraps to.
std::vector<Case> GreetingCases() {
    std::string g256 = Pattern(256);
    g256.back() = '+';
    std::string g257 = Pattern(257);
    g257.back() = '+';
    const struct {
        const char* name;
        std::string greeting;
        std::string shown;  // the dump and summary on the console
        bool accepted;
    } greetings[] = {
        {"greeting-plus-alone", "+", "2B 1: +", true},
        {"greeting-plus-then-line-end", "+\r\n", Capture("+\r\n", 3, "+\r\n"), false},
        // 256 bytes wrap the count to 0: rejected although the last byte is "+".
        {"greeting-of-256-bytes", g256, Dump(g256), false},
        // 257 bytes: count 1, the "+" at position 0, then the greeting's bytes 2 to 256.
        {"greeting-of-257-bytes", g257, Capture(g257, 1, "+" + g257.substr(1, 255)), true},
    };
    std::vector<Case> cases;
    const std::string record = Record(0, 7);
    for (const auto& g : greetings) {
        cases.push_back(Serial(g.name, kCurrent, {"--greeting", HexText(g.greeting)}, ImageText(record),
                               HandOver("", g.shown) + (g.accepted ? Progress('-', 0) + kFinal + kSuccess
                                                                   : "\nLoader start failed.\n"),
                               g.accepted ? 0 : kExitFailure, g.accepted ? record : std::string()));
    }
    return cases;
}

// The first release's boot reply count is 8 bits: positions below count % 256 hold the last
// wrap's bytes, the rest the wrap before it; a count that wraps to 0 prints no summary. For
// counts of 256 and more.
std::string FirstReleaseReply(int count) {
    const std::string reply = Pattern(count);
    std::string shown = Dump(reply);
    const int k = count % 256;
    if (k != 0) {
        const int lastWrap = count - k;
        const std::string area = reply.substr(lastWrap, k) + reply.substr(lastWrap - 256 + k, 256 - k);
        shown += std::to_string(k) + ": " + area;
    }
    return shown;
}

// Upgrade files as operators really have them: success only when the target gets the file's
// whole image; a refused image ends after the greeting, before any record.
std::vector<Case> UpgradeFileCases() {
    const std::string empty = "\nError: Upgrade image is empty.\n";
    const std::string insideRecord = "\nError: Upgrade image ends inside a record.\n";
    // Eight records of L = 1 (21 bytes each), one record to a line.
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i) lines.push_back(ImageText(Record(1, static_cast<std::uint8_t>(0x10 * i))));
    const auto join = [&lines](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += lines[i];
        return text;
    };
    const std::string whole = join(8);
    std::string utf16;
    for (const char c : "\xFF\xFE" + whole) utf16 += std::string{c, '\0'};
    // A typo in the middle of the third record: "G0" where "30" stood.
    std::string typo = whole;
    typo.replace(join(2).size() + 12, 1, "G");
    std::string cutInside = whole;
    cutInside.resize(whole.size() - 10);

    const struct {
        const char* name;
        std::string text;
        std::string ending;
    } refused[] = {
        {"image-utf8-bom", "\xEF\xBB\xBF" + whole, empty},
        {"image-utf16-le", utf16, empty},
        {"image-intel-hex", ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n", empty},
        {"image-white-space-only", " \r\n\t\n\v\f ", empty},
        {"image-empty", "", empty},
        {"image-typo-in-the-third-of-eight-records", typo, insideRecord},
        {"image-cut-inside-the-last-record", cutInside, insideRecord},
    };
    std::vector<Case> cases;
    for (const auto& r : refused) {
        cases.push_back(Serial(r.name, kCurrent | kFirstRelease, {}, r.text, HandOver("", "2B 1: +") + r.ending,
                               kExitFailure, std::string()));
    }
    // Text after a record boundary ends the image: three records go out.
    const std::string text = join(3) + "; end of image\n" + join(3);
    std::string sent;
    for (int i = 0; i < 3; ++i) sent += Record(1, static_cast<std::uint8_t>(0x10 * i));
    cases.push_back(Serial("image-cut-at-a-record-boundary-then-text", kCurrent, {}, text,
                           HandOver("", "2B 1: +") + Progress('-', 0) + Progress('-', 33) + Progress('\\', 66) +
                               kFinal + kSuccess,
                           0, sent));
    cases.push_back(Serial("first-release-image-cut-at-a-record-boundary-then-text", kFirstRelease, {}, text,
                           HandOver("", "2B 1: +") + ProgressOnNewLine('-', 0) + ProgressOnNewLine('-', 33) +
                               ProgressOnNewLine('\\', 66) + kFinal + kSuccess,
                           0, sent));
    return cases;
}

// --help, /?, --version and --list of the Windows programs: the text alone on standard output, no
// banner and no pause prompt, exit status 0. (The native builds' text names their devices:
// tests/program/help_test.cpp.)
std::vector<Case> InfoCases() {
    const std::string tail =
        "  -COM rfc2217://HOST:PORT    a network serial server (RFC 2217, such as ser2net)\n"
        "  -COM socket://HOST:PORT     a serial server's raw TCP port\n"
        "  -COM usb:serial=A10KZ3XY    a USB port by its identity, followed when its number changes\n"
        "\n"
        "  --help, /?                  this text\n"
        "  --list                      the serial ports, with the usb: text of each USB port\n"
        "  --version                   the program's name and version\n";
    const std::string current =
        kUsage + "The port after -COM (without -COM the program asks: Serial port number/name?):\n"
                 "  -COM 3                      COM3, opened as \\\\.\\COM3\n"
                 "  -COM COM10                  a name that holds COM, as it is: \\\\.\\COM10\n"
                 "  -COM CNCA0                  any other device name: \\\\.\\CNCA0\n" +
        tail;
    const std::string firstRelease =
        kUsage + "The port after -COM (without -COM the port is COM1):\n"
                 "  -COM 3                      COM3 (so are 03 and 3x), opened as \\\\.\\COM3\n"
                 "  -COM COM10                  a name that holds COM, as it is: \\\\.\\COM10\n" +
        tail;
    const struct {
        const char* name;
        unsigned builds;
        const char* word;
        std::string text;
    } infos[] = {
        {"help-windows", kWine, "--help", current},
        {"help-slash-windows", kWine, "/?", current},
        {"first-release-help-windows", kWineFirstRelease, "--help", firstRelease},
        {"first-release-help-slash-windows", kWineFirstRelease, "/?", firstRelease},
        {"version-windows", kWine | kWineFirstRelease, "--version", "update 1.0\n"},
        // Wine lists no port through SetupAPI: the list says so.
        {"list-windows", kWine | kWineFirstRelease, "--list", "No serial ports found.\n"},
    };
    std::vector<Case> cases;
    for (const auto& info : infos) {
        Case c = Early(info.name, info.builds, {info.word}, std::nullopt, info.text, 0, false);
        c.banner = false;
        cases.push_back(c);
    }
    return cases;
}

std::vector<Case> MakeCases() {
    const std::string big = Values(BigImage(), "\r\n");
    const std::string bigUpdate = Progress('-', 0) + Progress('-', 0) + Progress('\\', 99) + kFinal + kSuccess;
    const std::string small = SmallImageText();
    const std::string records = Record(1, 0) + Record(1, 0x40) + Record(1, 0x80);
    const unsigned all = kCurrent | kFirstRelease;
    const std::string oneRecordEnd = Progress('-', 0) + kFinal + kSuccess;
    const std::string firstReleaseOneRecordEnd = ProgressOnNewLine('-', 0) + kFinal + kSuccess;
    const std::string noPorts = kPrompt + "No ports specified, exiting...\n";
    std::vector<Case> cases = {
        // The command line and the upgrade file, in both profiles.
        Early("no-arguments", all, {}, std::nullopt, kUsage, kExitFailure),
        Early("two-file-names", all, {"image.txt", "missing.txt"}, std::nullopt, kUsage, kExitFailure),
        Early("com-in-last-place", all, {"image.txt", "-COM"}, std::nullopt, kUsage, kExitFailure),
        Early("joined-option", all, {"-COM3", "image.txt"}, std::nullopt, kUsage, kExitFailure),
        Early("lower-case-option", all, {"-com", "3", "image.txt"}, std::nullopt, kUsage, kExitFailure),
        Early("missing-file", all, {"missing.txt", "-COM", "{port}"}, std::nullopt,
              "Error: File 'missing.txt' not found.\n", kExitFailure),
        Early("com-alone", all, {"-COM"}, std::nullopt, "Error: File '-COM' not found.\n", kExitFailure),
        Early("no-file-name", all, {"-COM", "{port}"}, std::nullopt, "Error: File '(null)' not found.\n", kExitFailure),
        // A folder is no upgrade file, on every system: refused before the port, which leads nowhere.
        Early("folder-as-upgrade-file", all, {".", "-COM", "{port}"}, std::nullopt, "Error: File '.' not found.\n",
              kExitFailure),
        // The port prompt of the current build: a line without a word names no port.
        Early("prompt-end-of-input", kCurrent, {"image.txt"}, std::string(), noPorts, 0, false),
        Early("prompt-empty-line", kCurrent, {"image.txt"}, std::string("\n"), noPorts, 0, false),
        Early("prompt-carriage-return", kCurrent, {"image.txt"}, std::string("\r\n"), noPorts, 0, false),
        Early("prompt-zero-byte", kCurrent, {"image.txt"}, std::string("\0x\n", 3), noPorts, 0, false),
        Early("prompt-word-with-blanks", kCurrent, {"image.txt"}, std::string("  {port}  other words\n"),
              kPrompt + "Error: {port} in use or does not exist.\n", kExitFailure),
        Early("prompt-blanks-only", kCurrent, {"image.txt"}, std::string(" \t \n"),
              kPrompt + "Error: \\\\.\\COM \t \n in use or does not exist.\n", kExitFailure),
        // The last -COM pair wins; the other port is never opened.
        Early("port-first-last-pair-wins", kCurrent, {"-COM", "elsewhere", "-COM", "{port}", "image.txt"},
              std::nullopt, "Error: {port} in use or does not exist.\n", kExitFailure),
        Early("empty-com-text", kCurrent, {"image.txt", "-COM", ""}, std::nullopt,
              "Error: \\\\.\\COM in use or does not exist.\n", kExitFailure),
        // A whole update of the big image with a boot reply and a greeting of four bytes.
        {"whole-update", kWine, Line::kSerial, {"--boot-reply", kBootReply, "--greeting", kGreeting}, big,
         {"image.txt", "-COM", "{port}"}, HandOver(BootDump(), GreetingDump()) + bigUpdate, 0, true,
         Bytes(BigImage())},
        {"port-missing", kCurrent, Line::kNone, {}, small, {"image.txt", "-COM", "{port}"},
         "Error: {port} in use or does not exist.\n", kExitFailure, true, std::nullopt},
        {"target-silent", kCurrent, Line::kSerial, {"--silent-from", "2"}, small, {"image.txt", "-COM", "{port}"},
         HandOver("", "2B 1: +") + Progress('-', 0) + Progress('-', 44) + "\nFailed: Target is not responding.\n",
         kExitFailure, true, ExpectedTransfer(SmallImageText(2))},
        // Status 255 is an error code, shown unsigned; nothing more is sent.
        {"record-rejected", kCurrent, Line::kSerial, {"--status-error", "2:255"}, ImageText(records),
         {"image.txt", "-COM", "{port}"},
         HandOver("", "2B 1: +") + Progress('-', 0) + Progress('-', 33) + "\nError. Error code 255.\n",
         kExitFailure, true, records.substr(0, 42)},
        // The port before the file name; a boot reply, then no greeting.
        {"no-greeting", kCurrent, Line::kSerial, {"--boot-reply", kBootReply, "--no-greeting"}, small,
         {"-COM", "{port}", "image.txt"}, HandOver(BootDump(), "") + "\nLoader start failed.\n", kExitFailure, true,
         std::string()},
        // The first release: the port text as the port's name, progress lines on lines of their own.
        {"first-release-update", kFirstRelease, Line::kSerial, {"--boot-reply", kBootReply, "--greeting", kGreeting},
         small, {"image.txt", "-COM", "{port}"},
         HandOver(BootDump(), GreetingDump()) + ProgressOnNewLine('-', 0) + ProgressOnNewLine('-', 44) +
             ProgressOnNewLine('\\', 89) + kFinal + kSuccess,
         0, true, ExpectedTransfer(small)},
        // The target's port gone for a while after the boot command: a dot for each failed reopening.
        {"target-restarts", kCurrent, Line::kSerial, {"--restart-gone", "1500"}, small, {"image.txt", "-COM", "{port}"},
         HandOver("", "2B 1: +", "{dots}") + Progress('-', 0) + Progress('-', 44) + Progress('\\', 89) + kFinal +
             kSuccess,
         0, true, ExpectedTransfer(small)},
        // Upgrade texts whose conversions a C library may read differently: "0x1F" is 00 1F, "-1" FF,
        // "ABC" AB 0C, "-F" F1, "7 F" 07 0F; "+ 1" (a sign and a blank) ends the loading.
        {"upgrade-text", kWine, Line::kSerial, {}, "0x1F -1 ABC 0 -F 7 F 0a + 1 05\r\n",
         {"image.txt", "-COM", "{port}"},
         HandOver("", "2B 1: +") + Progress('-', 0) + Progress('-', 50) + kFinal + kSuccess, 0, true,
         Bytes({0x00, 0x1F, 0xFF, 0xAB, 0x0C, 0x00, 0xF1, 0x07, 0x0F, 0x0A})},
        // Through ser2net: the hand-over through the server, the target's port gone for a while, the big image.
        {"rfc2217-update", kWine, Line::kRfc2217,
         {"--boot-reply", kBootReply, "--greeting", kGreeting, "--restart-gone", "1200"}, big,
         {"image.txt", "-COM", "{port}"}, HandOver(BootDump(), GreetingDump(), "{dots}") + bigUpdate, 0, true,
         Bytes(BigImage())},
        {"socket-update", kWine, Line::kSocket,
         {"--boot-reply", kBootReply, "--greeting", kGreeting, "--restart-gone", "1200"}, big,
         {"image.txt", "-COM", "{port}"}, HandOver(BootDump(), GreetingDump(), "{dots}") + bigUpdate, 0, true,
         Bytes(BigImage())},
        // A record of 0xFF bytes, length byte included, answered with status 0xFF.
        {"rfc2217-status-255", kWine, Line::kRfc2217, {"--greeting", "FF 2B", "--status-error", "1:255"},
         [] {
             std::string t;
             for (int i = 0; i < 4085; ++i) t += "FF ";
             return t;
         }(),
         {"image.txt", "-COM", "{port}"},
         HandOver("", Capture("\xFF+", 2, "\xFF+")) + Progress('-', 0) + "\nError. Error code 255.\n", kExitFailure,
         true, std::string(4085, '\xFF')},
        // The port typed at the prompt (blanks around it, words after it); no boot reply.
        {"prompt-port-no-boot-reply", kCurrent, Line::kSerial, {}, " \r\n\t" + kOneRecord, {"image.txt"},
         kPrompt + HandOver("", "2B 1: +") + Progress('-', 0) + kFinal + kSuccess, 0, true, std::string(5, '\0'), 0,
         std::string("  {port}  trailing words\n")},
        // A boot reply that holds a zero byte: every byte counts, the text stops before the zero.
        Serial("boot-reply-zero-byte", kCurrent, {"--boot-reply", "41 00 42 0D 0A"}, kOneRecord,
               HandOver(Capture(std::string("A\0B\r\n", 5), 5, "A"), "2B 1: +") + oneRecordEnd, 0, std::nullopt),
        Serial("boot-reply-of-1024-bytes", kCurrent, {"--boot-reply-count", "1024"}, kOneRecord,
               HandOver(Capture(Pattern(1024), 1024, Pattern(1024)), "2B 1: +") + oneRecordEnd, 0, std::nullopt),
        // Nine records of 5 bytes: two records per spinner character, then the cycle starts again.
        [] {
            std::string nine;
            for (int i = 0; i < 9; ++i) nine += Record(0, static_cast<std::uint8_t>(i * 16));
            std::string progress;
            const char spinner[] = "--\\\\||//-";
            for (int i = 0; i < 9; ++i) progress += Progress(spinner[i], i * 5 * 100 / 45);
            return Serial("nine-records-turn-the-spinner", kCurrent, {}, ImageText(nine),
                          HandOver("", "2B 1: +") + progress + kFinal + kSuccess, 0, nine);
        }(),
        // More values than the image buffer holds: refused before any record goes out.
        [] {
            std::string text;
            for (int i = 0; i < 131073; ++i) text += "00\n";
            return Serial("image-beyond-the-buffer", kCurrent, {}, text,
                          HandOver("", "2B 1: +") + "\nError: Upgrade image exceeds 131072 bytes.\n", kExitFailure,
                          std::string());
        }(),
        // The first release's boot reply: an 8-bit count, no end at 1024 bytes.
        Serial("first-release-boot-reply-of-300-bytes", kFirstRelease, {"--boot-reply-count", "300"}, kOneRecord,
               HandOver(FirstReleaseReply(300), "2B 1: +") + firstReleaseOneRecordEnd, 0, std::nullopt),
        Serial("first-release-boot-reply-of-256-bytes", kFirstRelease, {"--boot-reply-count", "256"}, kOneRecord,
               HandOver(FirstReleaseReply(256), "2B 1: +") + firstReleaseOneRecordEnd, 0, std::nullopt),
        Serial("first-release-boot-reply-of-1100-bytes", kFirstRelease, {"--boot-reply-count", "1100"}, kOneRecord,
               HandOver(FirstReleaseReply(1100), "2B 1: +") + firstReleaseOneRecordEnd, 0, std::nullopt),
        // The first release's one-second reads: a boot reply 800 ms late is still captured; a
        // greeting two seconds late fails the loader start; a status 1.5 s late is too late.
        Serial("first-release-late-boot-reply", kNativeFirstRelease, {"--boot-reply", "4F 4B", "--boot-reply-delay", "800"},
               kOneRecord, HandOver(Capture("OK", 2, "OK"), "2B 1: +") + firstReleaseOneRecordEnd, 0, std::nullopt),
        Serial("first-release-greeting-two-seconds-late", kNativeFirstRelease, {"--greeting-delay", "2000"},
               ImageText(Record(0)), HandOver("", "") + "\nLoader start failed.\n", kExitFailure, std::string()),
        Serial("first-release-status-too-late", kNativeFirstRelease, {"--status-delay", "1500"},
               ImageText(Record(0) + Record(0)),
               HandOver("", "2B 1: +") + ProgressOnNewLine('-', 0) + "\nFailed: Target is not responding.\n",
               kExitFailure, std::nullopt),
        // Addresses that cannot be reached or are malformed: the message of a missing port, at once.
        BadAddress("address-nobody-rfc2217", "rfc2217://127.0.0.1:{free}"),
        BadAddress("address-nobody-socket", "socket://127.0.0.1:{free}"),
        // Does not resolve: as fast as the system's resolver says so (its own timeouts bound it).
        BadAddress("address-no-such-host", "rfc2217://no-such-host.invalid:4000", 30),
        BadAddress("address-no-port", "rfc2217://127.0.0.1"),
        BadAddress("address-empty-port", "socket://127.0.0.1:"),
        BadAddress("address-port-0", "rfc2217://127.0.0.1:0"),
        BadAddress("address-port-65536", "socket://127.0.0.1:65536"),
        BadAddress("address-empty-host-rfc2217", "rfc2217://:4000"),
        BadAddress("address-empty-host-socket", "socket://:4000"),
        BadAddress("address-open-bracket", "socket://[::1:4000"),
    };
    // With the manifest's UTF-8 code page, an upgrade file name and a port text beyond the ANSI
    // code page reach the program whole: the file opens, the port text is echoed as given.
    Case names = Early("utf8-names", kCurrent, {"\u03A9mega-\u65E5\u672C.txt", "-COM", "\u03A9\u03C0-port"},
                       std::nullopt, "Error: \\\\.\\\u03A9\u03C0-port in use or does not exist.\n", kExitFailure);
    names.imageName = "\u03A9mega-\u65E5\u672C.txt";
    cases.push_back(names);
    // Every status byte but 0 refuses the record, shown unsigned: the ends of the range and the
    // sign's edge (128 would be -128 as a signed char). Nothing more is sent.
    for (const int status : {1, 2, 127, 128, 254}) {
        cases.push_back(Serial("record-rejected-with-status-" + std::to_string(status), kCurrent,
                               {"--status-error", "1:" + std::to_string(status)}, ImageText(records),
                               HandOver("", "2B 1: +") + Progress('-', 0) + "\nError. Error code " +
                                   std::to_string(status) + ".\n",
                               kExitFailure, records.substr(0, 21)));
    }
    for (Case& c : GreetingCases()) cases.push_back(std::move(c));
    for (Case& c : UpgradeFileCases()) cases.push_back(std::move(c));
    for (Case& c : InfoCases()) cases.push_back(std::move(c));
    return cases;
}

}  // namespace

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = MakeCases();
    return cases;
}

}  // namespace e2e
