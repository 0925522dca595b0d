// simtarget: a simulated target device on a pseudo-terminal.
//
// Plays the device that `update` flashes: the running firmware that answers the boot command,
// the restart into the loader (the port may vanish for a while, as a USB port re-enumerates),
// the loader greeting and a loader that takes image records and answers each with a status
// byte. The slave side of the pseudo-terminal is published under a symbolic link of the
// caller's choosing; the program under test opens that link as its serial port.

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../image_text.h"
#include "target.h"

using namespace simtarget;

namespace {

// Turns the command line into an Options value and runs a Target with it, the result of Run
// becoming the exit status. When --compare comes first, no device is made: a received file is
// checked against an image instead. Options are read left to right, and the first bad one ends the
// program with status 1 before a handler is installed or a pseudo-terminal exists. The signal
// handlers and the event loop share just two flags, which Run looks at on the start of each pass.
const char kHelp[] =
    "Usage: simtarget --link PATH [options]\n"
    "       simtarget --compare UPGRADE_FILE RECEIVED_FILE\n"
    "\n"
    "Simulated target device for `update`, on a pseudo-terminal. The slave side is published\n"
    "as the symbolic link PATH; \"ready\" is printed on stdout once it exists. Nothing else is\n"
    "printed on stdout; diagnostics go to stderr (--verbose for a trace).\n"
    "\n"
    "The device, in order:\n"
    "  1. Firmware: waits for \"BOOT\\r\\n\" (anything before it is ignored), then sends the boot\n"
    "     reply. The host may close and reopen the port meanwhile.\n"
    "  2. Restart: waits until the host has closed the port (a close is noticed when the port\n"
    "     stays closed for a millisecond or more). Without --restart-gone the same\n"
    "     pseudo-terminal stays published (its queues are flushed, as a real port loses what was\n"
    "     not read); with it the link is removed and a new pseudo-terminal is published later.\n"
    "  3. Loader: waits until the host opens the port again (an opening counts once the port\n"
    "     has stayed open for a millisecond), then sends the greeting.\n"
    "  4. Records: reads image records (a length byte L and 16*L+4 more bytes) and answers each\n"
    "     with one status byte. When the host closes the port, simtarget exits 0.\n"
    "\n"
    "Options (HEX is byte values as hex text: \"48 69 0A\" or \"48690A\"; K counts records from 1):\n"
    "  --link PATH              where to publish the slave (required)\n"
    "  --boot-reply HEX         boot reply bytes (default: no reply)\n"
    "  --boot-reply-count N     boot reply of N bytes of the pattern A, B, ..., Z, A, B, ...\n"
    "                           (byte i is 'A' + i % 26; use --boot-reply for a zero byte)\n"
    "  --boot-reply-delay MS    wait MS after the boot command before the first reply byte\n"
    "  --boot-reply-flood       send the pattern above without pause until the host closes the\n"
    "                           port or the link is gone; the count is printed on stderr at exit\n"
    "  --restart-gone MS        on restart remove the link for MS, then publish a new\n"
    "                           pseudo-terminal under it (the host's opens fail meanwhile)\n"
    "  --greeting HEX           loader greeting (default \"2B\", a lone \"+\")\n"
    "  --no-greeting            send no greeting\n"
    "  --greeting-delay MS      wait MS after the host has reopened the port before the greeting\n"
    "  --received FILE          write every byte received in the record phase to FILE (created\n"
    "                           or truncated at start, written as bytes arrive)\n"
    "  --status-error K:CODE    answer record K with CODE (0..255); may be repeated\n"
    "  --silent-from K          no answer from record K on\n"
    "  --status-delay MS        delay each answer by MS after its record has arrived\n"
    "  --status-delay-from K    apply --status-delay from record K on only (default 1)\n"
    "  --double-status K        answer record K with two bytes 0 0; may be repeated\n"
    "  --vanish-at K            when record K has been received: remove the link, close the\n"
    "                           pseudo-terminal and exit 0\n"
    "  --line-rate              pace both directions at 115200 baud 8N1 (10 bits, 86.806 us a\n"
    "                           byte, on a fixed schedule that does not drift): a byte to the host\n"
    "                           is written when its last bit would have arrived, a byte from the\n"
    "                           host counts as arrived when its last bit would have\n"
    "  --max-seconds S          exit with status 3 after S seconds (default 300)\n"
    "  --line-settings FILE     append the line settings of the port (\"boot 115200 8N1\": speed,\n"
    "                           data bits, parity, stop bits) to FILE when the boot command\n"
    "                           has come and when the first record has come (\"loader ...\")\n"
    "  --events FILE            append \"opened NS\" or \"closed NS\" to FILE when the host opens or\n"
    "                           closes the port (NS: CLOCK_MONOTONIC in nanoseconds)\n"
    "  --start-over             for hosts that are stopped part-way: the host's closing in the\n"
    "                           loader phase does not end simtarget, and SIGUSR1 starts the\n"
    "                           device over as the firmware on the same pseudo-terminal (or, in\n"
    "                           the restart gap, on a new one at once), with --received emptied;\n"
    "                           each start over prints \"again\" on stdout\n"
    "  --openings FILE          for a port that an emulator holds open throughout: the host's\n"
    "                           openings are read from FILE (a named pipe), one line \"open\"\n"
    "                           each, which also ends the previous opening, and a line \"dtr\"\n"
    "                           when the host raises DTR, at which the loader greets; the\n"
    "                           hang-ups of the pseudo-terminal are ignored, and its output\n"
    "                           processing is off (an emulator turns on OPOST; with ONLCR off\n"
    "                           it changes nothing)\n"
    "  --verbose                trace on stderr\n"
    "  --help                   this text\n"
    "\n"
    "--compare reads UPGRADE_FILE with \"%2X\" conversions as `update` does, forms the bytes a\n"
    "loader receives for it (records back to back, the last one filled up with zeros) and\n"
    "compares them with RECEIVED_FILE; it prints the verdict on stdout and exits 0 on a match,\n"
    "1 on a difference, 2 when a file cannot be read.\n"
    "\n"
    "Exit status: 0 when the host closed the port after the loader phase or at --vanish-at;\n"
    "128+N on signal N (SIGTERM, SIGINT, SIGHUP; the link is removed); 1 on a usage or system\n"
    "error; 3 at --max-seconds.\n";

// Only stores the number, since little else is allowed inside a handler. Run turns it into the
// exit status, so SIGTERM (15) gives 143, and removes the link on its way out.
void OnSignal(int sig) { gSignal = sig; }

// StartOver allocates and does file work, so it has to run in the loop and not here. Several
// signals before the loop looks at the flag make one start over.
void OnStartOver(int) { gStartOver = 1; }

// Digits are gathered into runs between separators, and each run must hold whole bytes: "48 69 0A"
// and "48690A" give the same three bytes, while "4 8" is refused. Empty text succeeds with no
// bytes. On failure *out may hold the runs before the bad one, so callers must not use it.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* out) {
    out->clear();
    std::string digits;
    auto flush = [&]() {
        if (digits.size() % 2 != 0) return false;
        for (std::size_t i = 0; i < digits.size(); i += 2)
            out->push_back(static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
        // Without this the next separator would append the same bytes a second time.
        digits.clear();
        return true;
    };
    for (char c : text) {
        // The cast matters because isxdigit is undefined for a negative char, which a non-ASCII
        // argument can contain.
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == '\n') {
            if (!flush()) return false;
        } else {
            return false;
        }
    }
    // The last run has no separator after it; without this call "48 69" would yield only 48.
    return flush();
}

// Accepts a decimal number only if it fills the text to the end and lies within min and max, both
// included. *value is written on success alone, so a refused number leaves the old setting in
// place.
bool ParseLong(const std::string& text, long min, long max, long* value) {
    // strtol may report no error for empty text and give 0, which would pass wherever 0 is in
    // range.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on failure but does not reset it on success, so an old error would make a
    // good number look bad.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // "12x" stops at the x and is refused. The errno test catches overflow, where strtol returns
    // LONG_MAX: options whose max is LONG_MAX would otherwise accept it.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// Returns the usage status so that a caller can report and leave in one statement.
int Usage(const std::string& message) {
    std::fprintf(stderr, "simtarget: %s (see --help)\n", message.c_str());
    return 1;
}

// The image is first turned into the record stream a loader would receive, so length bytes and the
// padding of the last record are compared as well as the data. The verdict goes to stdout, unlike
// the usage errors, which go to stderr.
int CompareMode(const std::string& imagePath, const std::string& receivedPath) {
    std::vector<std::uint8_t> image;
    if (!imagetext::ReadImageFile(imagePath, &image)) {
        std::printf("cannot read %s\n", imagePath.c_str());
        return 2;
    }
    std::FILE* file = std::fopen(receivedPath.c_str(), "rb");
    if (file == nullptr) {
        std::printf("cannot read %s\n", receivedPath.c_str());
        return 2;
    }
    std::vector<std::uint8_t> received;
    // An int, because a char could not tell EOF from the byte FF.
    int c;
    while ((c = std::fgetc(file)) != EOF) received.push_back(static_cast<std::uint8_t>(c));
    std::fclose(file);

    std::size_t records = 0;
    const std::vector<std::uint8_t> expected = imagetext::RecordStream(image, &records);
    if (received == expected) {
        std::printf("match: %zu bytes received, the %zu records of the %zu-byte image\n", received.size(),
                    records, image.size());
        return 0;
    }
    // Counts the equal bytes at the front. If the transfer broke off after 40 correct bytes, i
    // ends at 40, the length of the shorter side.
    std::size_t i = 0;
    while (i < received.size() && i < expected.size() && received[i] == expected[i]) ++i;
    // Only when i is inside both is there a differing byte to show. Otherwise one side is the
    // beginning of the other, and indexing the shorter one would read past its end.
    if (i < received.size() && i < expected.size())
        std::printf("MISMATCH: byte %zu is %02X, the image gives %02X (%zu bytes received, %zu expected)\n", i,
                    received[i], expected[i], received.size(), expected.size());
    else
        std::printf("MISMATCH: %zu bytes received, %zu expected (equal up to byte %zu)\n", received.size(),
                    expected.size(), i);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the first argument; further on it is reported as an unknown option.
    if (!args.empty() && args[0] == "--compare") {
        if (args.size() != 3) return Usage("--compare takes UPGRADE_FILE and RECEIVED_FILE");
        return CompareMode(args[1], args[2]);
    }
    // Both reply options fill o.bootReply, so its contents cannot show which were given. This and
    // bootReplyGiven keep that for the check after the loop.
    bool countGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::string value;
        // Kept apart from value so that "--link=" means an empty value and does not fall through
        // to the next argument.
        bool hasValue = false;
        const std::size_t eq = flag.find('=');
        // Splits at the first '=' only, so a value may contain more of them: "--link=/tmp/a=b"
        // gives the path "/tmp/a=b".
        if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            hasValue = true;
        }
        // Takes the text after '=' if there was one, else the next argument, and moves i past it
        // so that the loop does not read it as an option. Call it once per option, since a second
        // call would consume another argument.
        auto take = [&](std::string* v) {
            if (hasValue) {
                *v = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        // Leaves *v unchanged on failure, so it can point straight at a field of o.
        auto number = [&](long min, long max, long* v) {
            std::string text;
            return take(&text) && ParseLong(text, min, max, v);
        };
        auto hex = [&](std::vector<std::uint8_t>* v) {
            std::string text;
            return take(&text) && ParseHex(text, v);
        };
        std::string text;
        long n = 0;
        if (flag == "--help" || flag == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (flag == "--link") {
            // The emptiness test is for "--link=", where take itself succeeds.
            if (!take(&o.link) || o.link.empty()) return Usage("--link needs a path");
        } else if (flag == "--boot-reply") {
            if (!hex(&o.bootReply)) return Usage("--boot-reply needs hex bytes");
            o.bootReplyGiven = true;
        } else if (flag == "--boot-reply-count") {
            // The whole reply is built in memory here, which is why the count has a ceiling. A
            // count of 0 is valid and means no reply.
            if (!number(0, 100000000, &n)) return Usage("--boot-reply-count needs a count");
            // Makes a repeated option replace the earlier pattern instead of lengthening it.
            o.bootReply.clear();
            for (long j = 0; j < n; ++j) o.bootReply.push_back(PatternByte(static_cast<std::uint64_t>(j)));
            countGiven = true;
        } else if (flag == "--boot-reply-delay") {
            if (!number(0, 3600000, &o.bootReplyDelayMs)) return Usage("--boot-reply-delay needs milliseconds");
        } else if (flag == "--boot-reply-flood") {
            // OnByte tests this before bootReply, so with both set the flood is sent and the fixed
            // reply is not.
            o.bootReplyFlood = true;
        } else if (flag == "--restart-gone") {
            // 0 differs from leaving the option out: Restart still removes the link and closes the
            // pseudo-terminal, and a later tick publishes a new one.
            if (!number(0, 3600000, &o.restartGoneMs)) return Usage("--restart-gone needs milliseconds");
        } else if (flag == "--greeting") {
            if (!hex(&o.greeting)) return Usage("--greeting needs hex bytes");
        } else if (flag == "--no-greeting") {
            // An empty greeting is how OnHostOpened knows to send nothing. A later --greeting
            // fills it again, as the last one given counts.
            o.greeting.clear();
        } else if (flag == "--greeting-delay") {
            if (!number(0, 3600000, &o.greetingDelayMs)) return Usage("--greeting-delay needs milliseconds");
        } else if (flag == "--received") {
            if (!take(&o.received) || o.received.empty()) return Usage("--received needs a file");
        } else if (flag == "--status-error") {
            long k = 0;
            long code = 0;
            // A missing value is treated like a missing colon, so one message serves both. "3:21"
            // makes record 3 answered with 21, while "3:" fails because ParseLong refuses empty
            // text.
            const std::size_t colon = take(&text) ? text.find(':') : std::string::npos;
            if (colon == std::string::npos || !ParseLong(text.substr(0, colon), 1, LONG_MAX, &k) ||
                !ParseLong(text.substr(colon + 1), 0, 255, &code))
                return Usage("--status-error needs K:CODE");
            // Giving the same K again replaces its code. Records not in the map are answered with
            // 0.
            o.statusErrors[k] = static_cast<int>(code);
        } else if (flag == "--silent-from") {
            // Starts at 1 because OnRecord reads 0 as switched off.
            if (!number(1, LONG_MAX, &o.silentFrom)) return Usage("--silent-from needs a record number");
        } else if (flag == "--status-delay") {
            if (!number(0, 3600000, &o.statusDelayMs)) return Usage("--status-delay needs milliseconds");
        } else if (flag == "--status-delay-from") {
            if (!number(1, LONG_MAX, &o.statusDelayFrom)) return Usage("--status-delay-from needs a record number");
        } else if (flag == "--double-status") {
            if (!number(1, LONG_MAX, &n)) return Usage("--double-status needs a record number");
            // The extra 0 follows the normal status, so with --status-error for the same record
            // the host gets the error code and then 0.
            o.doubleStatus.insert(n);
        } else if (flag == "--vanish-at") {
            // Records are counted from 1. OnRecord checks this before the other record options, so
            // the record at which the device vanishes gets no answer.
            if (!number(1, LONG_MAX, &o.vanishAt)) return Usage("--vanish-at needs a record number");
        } else if (flag == "--line-rate") {
            o.lineRate = true;
        } else if (flag == "--max-seconds") {
            // The limit of one year, 31,536,000 seconds, is about 3.2e16 ns, which leaves ample
            // room in the 64-bit deadline that Run computes.
            if (!number(1, 86400 * 365, &o.maxSeconds)) return Usage("--max-seconds needs seconds");
        } else if (flag == "--line-settings") {
            if (!take(&o.lineSettings) || o.lineSettings.empty()) return Usage("--line-settings needs a file");
        } else if (flag == "--events") {
            if (!take(&o.events) || o.events.empty()) return Usage("--events needs a file");
        } else if (flag == "--start-over") {
            // Has two effects: the SIGUSR1 handler is installed below, and OnTick goes to
            // Stage::Ended instead of exiting when the host closes in the loader phase.
            o.startOver = true;
        } else if (flag == "--openings") {
            if (!take(&o.openings) || o.openings.empty()) return Usage("--openings needs a file");
        } else if (flag == "--verbose" || flag == "-v") {
            o.verbose = true;
        } else {
            // Uses args[i] and not flag, so that the message shows the argument as typed, with any
            // "=value".
            return Usage("unknown option " + args[i]);
        }
    }
    // Checked after the loop so that options may come in any order and --help works without a
    // link.
    if (o.link.empty()) return Usage("--link is required");
    if (o.bootReplyGiven && countGiven) return Usage("--boot-reply and --boot-reply-count exclude each other");

    // Installed before Run publishes the link, so that a signal arriving right after "ready" still
    // goes through the loop and its cleanup.
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal interrupts the wait
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A write to a pipe whose reader has gone now returns an error. The default action would kill
    // the process and leave the link behind.
    signal(SIGPIPE, SIG_IGN);
    // Without --start-over SIGUSR1 keeps its default action, which ends the process.
    if (o.startOver) {
        struct sigaction again{};
        again.sa_handler = OnStartOver;
        sigemptyset(&again.sa_mask);
        sigaction(SIGUSR1, &again, nullptr);  // no SA_RESTART either: it cuts the wait short
    }

    // The options are complete at this point. Run blocks until the simulation ends, and returns 1
    // if the files or the pseudo-terminal cannot be set up.
    Target target(o);
    return target.Run();
}
