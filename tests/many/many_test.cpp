// update-many's parts without the system: reading a run's output, SHA-256, log file names,
// JSON strings, the command line, the summary and the report line.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "many/batch.h"
#include "many/log_names.h"
#include "many/options.h"
#include "many/report.h"
#include "many/table.h"
#include "many/output_reader.h"
#include "many/sha256.h"

namespace {

using namespace console;
using many::Phase;

// The texts of console.cpp are built at start-up too: these are built on first use.
struct Texts {
    std::string port = DevicePath("/tmp/x/ttysim");
    std::string opened = port + " opened.\n";
    std::string closed = port + " closed.\n";
    std::string bootReply = Capture("OK\r\n", 4, "OK\r\n");
    std::string greeting = Capture("LDR+", 4, "LDR+");
    std::string handOver = kBanner + opened + bootReply + closed + "..." + opened + greeting;
    std::string success = kFinal + "Target updated successfully.\n" + kPause;
};
const Texts& T() {
    static const Texts texts;
    return texts;
}

std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

struct Case {
    const char* name;
    std::string output;
    Phase phase;
    int percent;
    std::string message;
};

std::vector<Case> Cases() {
    const std::string fr = "COM-sim";
    const std::string frHandOver = kBanner + fr + " opened.\n" + T().bootReply + fr + " closed.\n" + fr + " opened.\n" + T().greeting;
    std::vector<Case> cases = {
        {"nothing yet", "", Phase::Waiting, 0, ""},
        {"banner only", kBanner, Phase::Waiting, 0, ""},
        {"file not found", kBanner + "Error: File '/tmp/c/image' not found.\n" + kPause, Phase::Failed, 0,
         "Error: File '/tmp/c/image' not found."},
        {"port unavailable", kBanner + "Error: " + T().port + " in use or does not exist.\n" + kPause, Phase::Failed, 0,
         "Error: " + T().port + " in use or does not exist."},
        {"opened", kBanner + T().opened, Phase::Opened, 0, ""},
        {"boot reply coming", kBanner + T().opened + "4F 4B ", Phase::BootReply, 0, ""},
        {"port closed", kBanner + T().opened + T().bootReply + T().closed, Phase::WaitingForLoader, 0, ""},
        {"no boot reply, port closed", kBanner + T().opened + T().closed, Phase::WaitingForLoader, 0, ""},
        {"reopening", kBanner + T().opened + T().closed + "....", Phase::WaitingForLoader, 0, ""},
        {"greeting", T().handOver, Phase::WaitingForLoader, 0, ""},
        {"first record", T().handOver + Progress('-', 0), Phase::Transferring, 0, ""},
        {"third record", T().handOver + Progress('-', 0) + Progress('-', 33) + Progress('\\', 66), Phase::Transferring,
         66, ""},
        {"progress line cut short", T().handOver + Progress('-', 0) + "\r" + std::string(26, ' ') + "\rTransferring.. - 4",
         Phase::Transferring, 0, ""},
        {"updated", T().handOver + Progress('-', 0) + Progress('-', 50) + T().success, Phase::Updated, 100,
         "Target updated successfully."},
        {"empty image", T().handOver + T().success, Phase::Updated, 100, "Target updated successfully."},
        {"updated, Windows line ends", Crlf(T().handOver + Progress('-', 0) + kFinal + "Target updated successfully.\n") +
         "Press any key to continue . . . ", Phase::Updated, 100, "Target updated successfully."},
        {"first release updated", frHandOver + ProgressOnNewLine('-', 0) + ProgressOnNewLine('-', 44) + T().success,
         Phase::Updated, 100, "Target updated successfully."},
        {"first release transferring", frHandOver + ProgressOnNewLine('-', 0) + ProgressOnNewLine('-', 44),
         Phase::Transferring, 44, ""},
        {"loader start failed", T().handOver.substr(0, T().handOver.size() - T().greeting.size()) + "\nLoader start failed.\n" +
         kPause, Phase::Failed, 0, "Loader start failed."},
        {"greeting without +", kBanner + T().opened + T().closed + T().opened + Capture("LDR", 3, "LDR") +
         "\nLoader start failed.\n" + kPause, Phase::Failed, 0, "Loader start failed."},
        {"not responding", T().handOver + Progress('-', 0) + Progress('-', 44) + "\nFailed: Target is not responding.\n" +
         kPause, Phase::Failed, 44, "Failed: Target is not responding."},
        {"record rejected", T().handOver + Progress('-', 0) + "\nError. Error code 200.\n" + kPause, Phase::Failed, 0,
         "Error. Error code 200."},
        {"image too large", T().handOver + "\nError: Upgrade image exceeds 131072 bytes.\n" + kPause, Phase::Failed, 0,
         "Error: Upgrade image exceeds 131072 bytes."},
        {"boot reply too long: no message", kBanner + T().opened + Dump(Pattern(1025)) + kPause, Phase::BootReply, 0, ""},
        {"boot reply as long as it may be, then updated",
         kBanner + T().opened + Capture(Pattern(1024), 1024, Pattern(1024)) + T().closed + T().opened + T().greeting +
             Progress('-', 0) + T().success,
         Phase::Updated, 100, "Target updated successfully."},
        {"image empty", T().handOver + "\nError: Upgrade image is empty.\n" + kPause, Phase::Failed, 0,
         "Error: Upgrade image is empty."},
        {"image ends inside a record", T().handOver + "\nError: Upgrade image ends inside a record.\n" + kPause,
         Phase::Failed, 0, "Error: Upgrade image ends inside a record."},
    };
    // The target's own bytes are only shown: a closing message of `update` inside a boot reply
    // or a greeting, with CR, ESC or a zero byte around it, ends nothing and fakes nothing.
    const std::vector<std::string> closings = {
        "\nTarget updated successfully.\n", "\nFailed: Target is not responding.\n", "\nLoader start failed.\n",
        "\nError. Error code 7.\n", "\nError: Upgrade image is empty.\n", "\r\x1b[2K" + T().port + " closed.\n",
        "\rTransferring.. 100% done.  \nTarget updated successfully.\n"};
    for (const std::string& text : closings) {
        const std::string withZero = text + std::string(1, '\0') + "tail";
        for (const std::string& bytes : {text, withZero}) {
            const std::string summaryText = bytes.substr(0, bytes.find('\0'));
            const std::string reply = Capture(bytes, static_cast<int>(bytes.size()), summaryText);
            const std::string greeting = Capture(bytes + "+", static_cast<int>(bytes.size()) + 1,
                                                 bytes.find('\0') == std::string::npos ? bytes + "+" : summaryText);
            const std::string hand = kBanner + T().opened + reply + T().closed + T().opened;
            cases.push_back({"hostile boot reply, then success", hand + T().greeting + Progress('-', 0) + T().success,
                             Phase::Updated, 100, "Target updated successfully."});
            cases.push_back({"hostile greeting, then not responding",
                             kBanner + T().opened + T().closed + T().opened + greeting + Progress('-', 0) +
                                 "\nFailed: Target is not responding.\n" + kPause,
                             Phase::Failed, 0, "Failed: Target is not responding."});
            cases.push_back({"hostile greeting without +, then loader start failed",
                             kBanner + T().opened + T().closed + T().opened + Capture(bytes, static_cast<int>(bytes.size()), summaryText) +
                                 "\nLoader start failed.\n" + kPause,
                             Phase::Failed, 0, "Loader start failed."});
            cases.push_back({"hostile boot reply still coming", kBanner + T().opened + Dump(bytes), Phase::BootReply, 0, ""});
        }
    }
    // A summary that does not match its dump is no output of `update`: the reading stops.
    cases.push_back({"forged summary", kBanner + T().opened + Capture("x", 33, "\nTarget updated successfully.\n") +
                                           T().closed, Phase::BootReply, 0, ""});
    cases.push_back({"message after a forged summary",
                     kBanner + T().opened + "41 " + "1: x" + T().closed + T().opened + T().greeting + kFinal +
                         "Target updated successfully.\n",
                     Phase::BootReply, 0, ""});
    cases.push_back({"success without the closing progress line", T().handOver + Progress('-', 0) +
                                                                     "Target updated successfully.\n",
                     Phase::Transferring, 0, ""});
    return cases;
}

TEST(OutputReader, ReadsEachRunOutputWholeAndInAnyChunks) {
    std::mt19937 random(12);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const many::RunView whole = many::ReadOutput(c.output);
        EXPECT_EQ(whole.phase, c.phase) << many::PhaseName(whole.phase);
        EXPECT_EQ(whole.percent, c.percent);
        EXPECT_EQ(whole.message, c.message);
        EXPECT_EQ(whole.success, c.phase == Phase::Updated);

        many::OutputReader bytewise;
        for (char ch : c.output) bytewise.Feed(&ch, 1);
        many::OutputReader chunks;
        for (std::size_t i = 0; i < c.output.size();) {
            const std::size_t n = std::min<std::size_t>(c.output.size() - i, random() % 9 + 1);
            chunks.Feed(c.output.data() + i, n);
            i += n;
        }
        for (const many::OutputReader* r : {&bytewise, &chunks}) {
            EXPECT_EQ(r->view().phase, whole.phase);
            EXPECT_EQ(r->view().percent, whole.percent);
            EXPECT_EQ(r->view().message, whole.message);
        }
    }
}

TEST(OutputReader, ShowsEachPercentageAsSoonAsItsLineIsWhole) {
    many::OutputReader r;
    r.Feed(T().handOver + Progress('-', 0) + "\r" + std::string(26, ' ') + "\rTransferring.. - 4");
    EXPECT_EQ(r.view().percent, 0);
    r.Feed("4% done.");
    EXPECT_EQ(r.view().phase, Phase::Transferring);
    EXPECT_EQ(r.view().percent, 44);
}

// Every phase entered gets its change, also when one chunk brings several.
TEST(OutputReader, ReportsEveryPhaseOfOneChunk) {
    many::OutputReader r;
    r.Feed(T().handOver + Progress('-', 0) + T().success);
    std::vector<Phase> phases;
    for (const many::PhaseChange& c : r.TakeChanges()) phases.push_back(c.phase);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::Opened, Phase::BootReply, Phase::WaitingForLoader, Phase::Transferring,
                                          Phase::Updated}));
    EXPECT_TRUE(r.TakeChanges().empty());
}

// The first release counts the boot reply in 8 bits: 300 bytes show the count 44 and the text
// of the wrapped capture; the current build's reader stops at that summary.
TEST(OutputReader, FirstReleaseBootReplyWraps) {
    const std::string reply = Pattern(300);
    const std::string area = reply.substr(256) + reply.substr(44, 256 - 44);
    const std::string out = kBanner + "COM3 opened.\n" + Capture(reply, 44, area) + "COM3 closed.\nCOM3 opened.\n" +
                            T().greeting + ProgressOnNewLine('-', 0) + T().success;
    EXPECT_EQ(many::ReadOutput(out, true).message, "Target updated successfully.");
    EXPECT_TRUE(many::ReadOutput(out, false).unrecognised);
}

TEST(Sha256, StandardVectors) {
    EXPECT_EQ(many::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(many::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(many::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(many::Sha256Hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    // A million 'a', fed in pieces that straddle the 64-byte blocks.
    many::Sha256 sha;
    const std::string piece(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        const std::size_t n = std::min(left, piece.size());
        sha.Update(piece.data(), n);
        left -= n;
    }
    std::string hex;
    for (unsigned char b : sha.Finish()) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    EXPECT_EQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(LogFileNames, SafeAndDistinct) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"/dev/ttyUSB0", "%2Fdev%2FttyUSB0.log"},
        {"COM7", "COM%37.log"},
        {"ttyS1", "ttyS1.log"},
        {"..", "%2E..log"},
        {".", "%2E.log"},
        {"", "~.log"},
        {"a:b\\c d", "a%3Ab%5Cc%20d.log"},
        {"rfc2217://10.0.0.5:4001", "rfc2217%3A%2F%2F10.0.0.5%3A4001.log"},
        {"nul.x", "nu%6C.x.log"},
        {"com7", "com%37~2.log"},  // COM7 above: the same file where case is ignored
        {"ttyacm0", "ttyacm0.log"},
        {"ttyACM0", "ttyACM0~2.log"},  // the same clash, the lower case first
        // Names Windows reserves with the digit 0, and with the superscript digits it takes
        // for digits (UTF-8, as the program's arguments come on Windows).
        {"COM0", "COM%30.log"},
        {"lpt0", "lpt%30.log"},
        {"COM\xC2\xB9", "COM%C2%B9.log"},
        {"LPT\xC2\xB3.x", "LPT%C2%B3.x.log"},
        {"%2Fdev%2FttyUSB0", "%252Fdev%252FttyUSB0.log"},
    };
    std::vector<std::string> ports;
    for (const auto& row : table) ports.push_back(row.first);
    ports.push_back(std::string(300, '/') + "a");
    ports.push_back(std::string(300, '/') + "b");
    const std::vector<std::string> names = many::LogFileNames(ports);
    ASSERT_EQ(names.size(), ports.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(names[i], table[i].second) << table[i].first;
    std::set<std::string> lower;
    for (const std::string& name : names) {
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        EXPECT_LE(name.size(), 160u) << name;
        std::string l = name;
        for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lower.insert(l).second) << "shared: " << name;
    }
}

TEST(JsonString, EscapesAndKeepsTheFileValid) {
    EXPECT_EQ(many::JsonString("COM7"), "\"COM7\"");
    EXPECT_EQ(many::JsonString("a\"b\\c\n\r\t\x01\x1f"), "\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\"");
    EXPECT_EQ(many::JsonString("\\\\.\\COM7"), "\"\\\\\\\\.\\\\COM7\"");
    EXPECT_EQ(many::JsonString("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"");
    const std::string bad = "\xEF\xBF\xBD";
    EXPECT_EQ(many::JsonString("\xFF"), "\"" + bad + "\"");
    EXPECT_EQ(many::JsonString("a\xC3"), "\"a" + bad + "\"");                   // cut short
    EXPECT_EQ(many::JsonString("\xC0\xAF"), "\"" + bad + bad + "\"");           // overlong
    EXPECT_EQ(many::JsonString("\xED\xA0\x80"), "\"" + bad + bad + bad + "\""); // a surrogate
    EXPECT_EQ(many::JsonString("\xF4\x90\x80\x80"), "\"" + bad + bad + bad + bad + "\"");  // past U+10FFFF
}

TEST(CommandLine, TakesOptionsThenTheFileThenPorts) {
    many::Options o;
    std::string error;
    ASSERT_TRUE(many::ParseCommandLine({"--jobs", "3", "img", "--report", "r.json", "COM7", "--logs=logs", "--", "-COM", "--jobs"},
                                       &o, &error))
        << error;
    EXPECT_EQ(o.jobs, 3u);
    EXPECT_EQ(*o.report, "r.json");
    EXPECT_EQ(*o.logs, "logs");
    EXPECT_EQ(o.upgradeFile, "img");
    EXPECT_EQ(o.ports, (std::vector<std::string>{"COM7", "-COM", "--jobs"}));

    ASSERT_TRUE(many::ParseCommandLine({"--", "--odd-name", "COM1"}, &o, &error)) << error;
    EXPECT_EQ(o.jobs, 0u);
    EXPECT_FALSE(o.report);
    EXPECT_EQ(o.upgradeFile, "--odd-name");

    ASSERT_TRUE(many::ParseCommandLine({"--check", "img"}, &o, &error)) << error;
    EXPECT_TRUE(o.check);
    ASSERT_TRUE(many::ParseCommandLine({"--timeout=90", "img", "COM1"}, &o, &error)) << error;
    EXPECT_EQ(o.timeout, 90u);
    ASSERT_TRUE(many::ParseCommandLine({"--help"}, &o, &error)) << error;
    EXPECT_TRUE(o.help);
}

TEST(CommandLine, UsageErrors) {
    const std::string kHint = " (a port text that begins with '-' goes after --)";
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{}, "no upgrade file given"},
        {{"img"}, "no port text given"},
        {{"img", "COM1", "COM2", "COM1"}, "port text 'COM1' given twice"},
        {{"--verbose", "img", "COM1"}, "unknown option --verbose" + kHint},
        {{"-j", "2", "img", "COM1"}, "unknown option -j" + kHint},
        {{"img", "-COM", "COM1"}, "unknown option -COM" + kHint},
        {{"--timeout", "0", "img", "COM1"}, "--timeout needs a positive number, not '0'"},
        {{"--check", "img", "COM1"}, "--check takes the upgrade file alone, no port text"},
        {{"--jobs", "0", "img", "COM1"}, "--jobs needs a positive number, not '0'"},
        {{"--jobs", "-2", "img", "COM1"}, "--jobs needs a positive number, not '-2'"},
        {{"--jobs", "two", "img", "COM1"}, "--jobs needs a positive number, not 'two'"},
        {{"--jobs=3x", "img", "COM1"}, "--jobs needs a positive number, not '3x'"},
        {{"--jobs"}, "--jobs needs a value"},
        {{"--report=", "img", "COM1"}, "--report needs a file"},
        {{"--logs", "", "img", "COM1"}, "--logs needs a directory"},
    };
    for (const auto& row : table) {
        many::Options o;
        std::string error;
        EXPECT_FALSE(many::ParseCommandLine(row.first, &o, &error)) << row.second;
        EXPECT_EQ(error, row.second);
    }
}

TEST(CommandLine, AStationTakesUsbPatterns) {
    many::Options o;
    std::string error;
    ASSERT_TRUE(many::ParseCommandLine({"--watch", "--count", "3", "--settle=0.5", "img", "usb:vid=0403,pid=6001",
                                        "usb:location=1-1.6"},
                                       &o, &error))
        << error;
    EXPECT_TRUE(o.watch);
    EXPECT_EQ(o.count, 3u);
    EXPECT_EQ(o.settle, 0.5);
    EXPECT_EQ(o.ports.size(), 2u);
    ASSERT_TRUE(many::ParseCommandLine({"--watch", "img", "usb:serial=A1"}, &o, &error)) << error;
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.settle, 3);

    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{"--watch", "img"}, "no usb: text given"},
        {{"--watch", "img", "/dev/ttyUSB0"},
         "--watch takes usb: texts (usb:vid=0403,pid=6001, usb:location=1-1.6), not '/dev/ttyUSB0'"},
        {{"--watch", "img", "usb:vid=4"},
         "--watch takes usb: texts (usb:vid=0403,pid=6001, usb:location=1-1.6), not 'usb:vid=4'"},
        {{"--count", "2", "img", "COM1"}, "--count goes with --watch"},
        {{"--settle", "2", "img", "COM1"}, "--settle goes with --watch"},
        {{"--watch", "--count", "0", "img", "usb:vid=0403"}, "--count needs a positive number, not '0'"},
        {{"--watch", "--settle", "-1", "img", "usb:vid=0403"},
         "--settle needs a number of seconds from 0 to 3600, not '-1'"},
        {{"--watch", "--settle", "1e3", "img", "usb:vid=0403"},
         "--settle needs a number of seconds from 0 to 3600, not '1e3'"},
        {{"--watch", "--settle", "4000", "img", "usb:vid=0403"},
         "--settle needs a number of seconds from 0 to 3600, not '4000'"},
        {{"--watch", "--check", "img"}, "--check and --watch do not go together"},
    };
    for (const auto& row : table) {
        EXPECT_FALSE(many::ParseCommandLine(row.first, &o, &error)) << row.second;
        EXPECT_EQ(error, row.second);
    }
}

many::Run EndedRun(const std::string& port, const std::string& output, bool exited, long long status) {
    many::Run run;
    run.port = port;
    run.started = run.ended = true;
    run.exited = exited;
    run.exitStatus = status;
    run.startSeconds = 10;
    run.endSeconds = 16.25;
    run.reader.Feed(output);
    return run;
}

TEST(Summary, OneLinePerPortInOrderThenTheCount) {
    std::vector<many::Run> runs;
    runs.push_back(EndedRun("COM3", T().handOver + T().success, true, 0));
    runs.push_back(EndedRun("COM7", T().handOver + Progress('-', 0) + "\nFailed: Target is not responding.\n" + kPause,
                            true, 255));
    runs.push_back(EndedRun("COM8", kBanner + T().opened + Dump(Pattern(1025)) + kPause, true, 255));
    runs.push_back(EndedRun("COM9", kBanner + T().opened, false, 130));
    runs.push_back(EndedRun("COM10", T().handOver + T().success, true, 255));  // success printed, but no exit 0
    many::Run waiting;
    waiting.port = "COM11";
    runs.push_back(waiting);
    EXPECT_EQ(many::Summary(runs),
              "COM3: updated\n"
              "COM7: failed: Failed: Target is not responding.\n"
              "COM8: failed: ended without a message (exit status 255)\n"
              "COM9: failed: ended without a message (signal 2)\n"
              "COM10: failed: Target updated successfully.\n"
              "COM11: failed: not started (the batch was interrupted)\n"
              "1 of 6 targets updated.\n");
}

TEST(Report, OneJsonObjectPerPort) {
    many::Run run = EndedRun("/dev/tty\"x", T().handOver + Progress('-', 0) + Progress('-', 44) +
                                                 "\nError. Error code 7.\n" + kPause, true, 255);
    run.log = "logs/%2Fdev%2Ftty%22x.log";
    EXPECT_EQ(many::ReportLine(run, "ab12", "cd34", 99),
              "{\"port\":\"/dev/tty\\\"x\",\"updated\":false,\"exit_status\":255,\"message\":\"Error. Error code 7.\","
              "\"percent\":44,\"started\":\"1970-01-01T00:00:00.000Z\",\"ended\":\"1970-01-01T00:00:00.000Z\","
              "\"seconds\":6.250,\"log\":\"logs/%2Fdev%2Ftty%22x.log\",\"image_sha256\":\"ab12\","
              "\"file_sha256\":\"cd34\"}\n");
    many::Run waiting;
    waiting.port = "COM1";
    EXPECT_EQ(many::ReportLine(waiting, "ab12", "cd34", 99),
              "{\"port\":\"COM1\",\"updated\":false,\"exit_status\":null,\"message\":\"\",\"percent\":0,"
              "\"started\":null,\"ended\":null,\"seconds\":0.000,\"log\":null,\"image_sha256\":\"ab12\",\"file_sha256\":\"cd34\"}\n");
    // A log that could not be written says why; a port that could not be started says why
    // and has no exit status.
    run.logError = "cannot write logs/x.log: No space left on device";
    EXPECT_NE(many::ReportLine(run, "ab12", "cd34", 99).find(",\"log_error\":\"cannot write logs/x.log: No space left on device\"}"),
              std::string::npos);
    waiting.startError = "cannot start a process: Resource temporarily unavailable";
    EXPECT_NE(many::ReportLine(waiting, "ab12", "cd34", 99).find("\"exit_status\":null,\"message\":\"cannot start a process"),
              std::string::npos);
    EXPECT_EQ(many::Summary({waiting}),
              "COM1: failed: not started: cannot start a process: Resource temporarily unavailable\n0 of 1 targets updated.\n");
}

TEST(Report, TimesInUtc) {
    const std::pair<double, const char*> table[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400.5, "2000-02-29T00:00:00.500Z"},
        {1798761599.999, "2026-12-31T23:59:59.999Z"},
        {4107542400, "2100-03-01T00:00:00.000Z"},
    };
    for (const auto& row : table) EXPECT_EQ(many::UtcTime(row.first), row.second);
}

TEST(Report, AUsbPortNamesItsBoard) {
    many::Run run = EndedRun("usb:serial=A1\"", T().handOver + T().success, true, 0);
    run.startTime = 1798761000;
    run.endTime = 1798761006.25;
    run.hasIdentity = true;
    run.identity.usb = true;
    run.identity.vid = 0x0403;
    run.identity.pid = 0x6001;
    run.identity.hasSerial = true;
    std::snprintf(run.identity.serial, sizeof run.identity.serial, "A1\"");
    std::snprintf(run.identity.location, sizeof run.identity.location, "1-1.6");
    const std::string line = many::ReportLine(run, "ab12", "cd34", 99);
    EXPECT_EQ(line.substr(0, line.find(",\"updated\"")),
              "{\"port\":\"usb:serial=A1\\\"\",\"serial\":\"A1\\\"\",\"vid\":\"0403\",\"pid\":\"6001\","
              "\"location\":\"1-1.6\"");
    EXPECT_NE(line.find(",\"percent\":100,\"started\":\"2026-12-31T23:50:00.000Z\",\"ended\":\"2026-12-31T23:50:06.250Z\","),
              std::string::npos)
        << line;

    // Without a serial number; and a usb: text that no single port matched as the run started.
    run.identity.hasSerial = false;
    EXPECT_NE(many::ReportLine(run, "ab12", "cd34", 99).find("\"serial\":null,\"vid\":\"0403\""), std::string::npos);
    run.hasIdentity = false;
    EXPECT_NE(many::ReportLine(run, "ab12", "cd34", 99).find("\"serial\":null,\"vid\":null,\"pid\":null,\"location\":null,"),
              std::string::npos);
    // Any other port text has no such fields.
    run.port = "/dev/ttyUSB0";
    EXPECT_EQ(many::ReportLine(run, "ab12", "cd34", 99).find("\"serial\""), std::string::npos);
}

TEST(View, TableFitsTheTerminalAndLinesAreSafe) {
    std::vector<many::Run> runs(30);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].port = "port" + std::to_string(i);
        runs[i].started = i < 20;
        runs[i].startSeconds = 1;
        if (i < 20) runs[i].reader.Feed(T().handOver + Progress('-', 0) + Progress('-', 50));
    }
    runs[0].port = "evil\x1b[2J";
    std::vector<std::string> lines = many::TableLines(runs, 3.5, 60, 12);
    ASSERT_EQ(lines.size(), 11u);  // heading, 9 rows, the rest counted
    EXPECT_EQ(lines[1].find('\x1b'), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("evil\\x1B[2J"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("transferring 50%"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("2.5 s"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[10], "... 21 more: 11 running, 10 waiting, 0 updated, 0 failed\n");
    for (const std::string& line : lines) EXPECT_LE(line.size(), 61u) << line;
    EXPECT_EQ(many::TableLines(runs, 3.5, 80, 100).size(), 31u);
    // Once the batch is over, a run that never started says so.
    EXPECT_NE(many::TableLines(runs, 3.5, 80, 100, true)[30].find("not started"), std::string::npos);
    EXPECT_EQ(many::TableLines(runs, 3.5, 80, 100, false)[30].find("not started"), std::string::npos);
}

// Long names that differ only at their end (a by-id name's serial number) stay apart, in the
// width the terminal has; a failed row still shows its message.
TEST(View, LongPortTextsShowTheirEnd) {
    std::vector<many::Run> runs(4);
    const std::string stem = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].port = stem + std::to_string(i) + "Z9-if00-port0";
        runs[i].started = true;
        runs[i].reader.Feed(T().handOver + Progress('-', 0));
    }
    runs[3].ended = true;
    runs[3].exited = true;
    runs[3].exitStatus = 1;
    runs[3].reader.Feed("\nFailed: Target is not responding.\n" + kPause);
    for (int width : {80, 120, 200}) {
        const std::vector<std::string> lines = many::TableLines(runs, 1, width, 30);
        ASSERT_EQ(lines.size(), 5u);
        for (std::size_t i = 1; i <= 4; ++i) {
            EXPECT_LE(lines[i].size(), static_cast<std::size_t>(width) + 1) << lines[i];
            EXPECT_NE(lines[i].find(std::to_string(i - 1) + "Z9-if00-port0"), std::string::npos) << width << lines[i];
            EXPECT_EQ(lines[i].find(stem) == std::string::npos, width < 200) << lines[i];
        }
        if (width >= 120) {
            EXPECT_NE(lines[4].find("Target is not responding."), std::string::npos) << lines[4];
        }
    }
}

// In a pipe, each quarter of a transfer is a line of its own, once.
TEST(View, QuartersOfATransferInPlainLines) {
    many::Run run;
    run.port = "COM7";
    run.started = true;
    int quarters = 0;
    run.reader.Feed(T().handOver + Progress('-', 0) + Progress('-', 24));
    EXPECT_EQ(many::QuarterLines(run, &quarters), "");
    run.reader.Feed(Progress('-', 25));
    EXPECT_EQ(many::QuarterLines(run, &quarters), "COM7: transferring 25%\n");
    EXPECT_EQ(many::QuarterLines(run, &quarters), "");
    run.reader.Feed(Progress('-', 90));
    EXPECT_EQ(many::QuarterLines(run, &quarters), "COM7: transferring 50%\nCOM7: transferring 75%\n");
    run.reader.Feed(Progress('-', 99));
    EXPECT_EQ(many::QuarterLines(run, &quarters), "");
    EXPECT_EQ(quarters, 3);
}

}  // namespace

namespace {

// What update-many prints itself shows every byte of a port text or a target as text.
TEST(Printable, EscapesControlsAndInvalidUtf8) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"COM7", "COM7"},
        {"\\\\.\\COM10", "\\\\.\\COM10"},
        {"a\x1b[2Jb\a\r\n\t", "a\\x1B[2Jb\\x07\\x0D\\x0A\\x09"},
        {std::string("x\0y", 3), "x\\x00y"},
        {"\x7f", "\\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"\xC2\x9B" "31m", "\\xC2\\x9B31m"},  // CSI as one C1 character
        // The C1 range at both ends, and the first character after it (no-break space).
        {"\xC2\x80", "\\xC2\\x80"},
        {"\xC2\x9F", "\\xC2\\x9F"},
        {"\xC2\xA0", "\xC2\xA0"},
        {"\xFF\xC3", "\\xFF\\xC3"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
    };
    for (const auto& row : table) EXPECT_EQ(many::Printable(row.first), row.second) << row.second;

    // The summary and the plain lines go through it, port and message alike.
    many::Run run = EndedRun("p\x1b", kBanner + "Error: p\x1b in use or does not exist.\n" + kPause, true, 255);
    EXPECT_EQ(many::Summary({run}), "p\\x1B: failed: Error: p\\x1B in use or does not exist.\n0 of 1 targets updated.\n");
    EXPECT_EQ(many::PhaseLine(run), "p\\x1B: failed: Error: p\\x1B in use or does not exist.\n");
}

// A report line is valid UTF-8 whatever the port text; one that is not UTF-8 also comes as hex.
TEST(Report, PortTextsThatAreNotUtf8KeepTheirBytes) {
    for (const std::string& port : {std::string("/dev/tty\xFF"), std::string("/dev/tty\xFE")}) {
        many::Run run;
        run.port = port;
        const std::string line = many::ReportLine(run, "ab12", "cd34", 0);
        EXPECT_TRUE(many::ValidUtf8(line)) << line;
        EXPECT_NE(line.find("\"port\":\"/dev/tty\xEF\xBF\xBD\""), std::string::npos) << line;
        EXPECT_NE(line.find(",\"port_hex\":\"2f6465762f747479" + std::string(port.back() == '\xFF' ? "ff" : "fe") + "\"}"),
                  std::string::npos)
            << line;
    }
    many::Run plain;
    plain.port = "COM1";
    EXPECT_EQ(many::ReportLine(plain, "ab12", "cd34", 0).find("port_hex"), std::string::npos);
}

}  // namespace

namespace {

// Port texts that Windows opens as one device are one board; names Windows takes for devices.
TEST(Devices, SamePortAndDeviceNames) {
    EXPECT_EQ(many::DevicePathOf("7", false), "\\\\.\\COM7");
    EXPECT_EQ(many::DevicePathOf("7", true), "\\\\.\\COM7");
    std::string a, b;
    const auto key = many::WindowsDeviceKey;
    EXPECT_TRUE(many::SameDevice({"COM3", "7", "COM7", "com7"}, false, key, &a, &b));
    EXPECT_EQ(a + " " + b, "7 COM7");
    EXPECT_TRUE(many::SameDevice({"7", "COM7"}, true, key, &a, &b));  // "com7" is "COMcom7" there
    EXPECT_FALSE(many::SameDevice({"COM7", "COM17", "rfc2217://h:1", "rfc2217://h:2"}, false, key, &a, &b));
    // The spellings that Windows turns into one name.
    for (const char* other : {"COM7 ", "COM7.", "COM7. .", "\\\\.\\COM7", "//./COM7", "\\\\.\\com7.", "x\\..\\COM7"}) {
        EXPECT_TRUE(many::SameDevice({"COM7", other}, false, key, &a, &b)) << other;
        EXPECT_EQ(b, other);
    }
    EXPECT_EQ(key("\\\\.\\//./com7 "), "\\\\.\\COM7");
    EXPECT_FALSE(many::SameDevice({"COM7", "COM7x", "COM70", "\\\\.\\COM8"}, false, key, &a, &b));
    EXPECT_FALSE(many::SameDevice({"COM7", "COM7"}, false, [](const std::string&) { return std::string(); }, &a, &b));

    for (const char* name : {"NUL", "nul.jsonl", "aux.jsonl", "COM9.jsonl", "COM9.jsonl.0123abcd", "out\\lpt1.txt",
                             "d/CON", "C:con", "nul .txt", "CONOUT$", "COM0.jsonl", "lpt0", "COM\xC2\xB9.jsonl",
                             "lpt\xC2\xB2", "Com\xC2\xB3 .txt"})
        EXPECT_TRUE(many::WindowsDeviceName(name)) << name;
    for (const char* name : {"report.jsonl", "COM10.jsonl", "console.jsonl", "nul/report.jsonl", "xnul",
                             "COM\xC2\xB4.jsonl", "LPT\xC2\xB9\xC2\xB9", "COM"})
        EXPECT_FALSE(many::WindowsDeviceName(name)) << name;
}

}  // namespace
