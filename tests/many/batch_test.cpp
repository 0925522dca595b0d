// update-many end to end: whole batches against several simulated targets at once.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "many/log_names.h"
#include "many/sha256.h"
#include "tests/usb_tree.h"
#include "tools/loopback.h"

namespace {

std::string ManyPath() { return MANY_UPDATE_MANY; }
std::string ManyFirstReleasePath() { return MANY_UPDATE_MANY_FIRST_RELEASE; }

// Two records of 21 bytes and one of 5.
const char kImage[] =
    "01 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23\n"
    "01 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43\n"
    "00 A0 B0 C0 D0\n";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of `field` in one report line, as written (strings with their quotes).
std::string Field(const std::string& line, const std::string& field) {
    const std::string key = "\"" + field + "\":";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return "<missing>";
    std::size_t from = at + key.size(), to = from;
    if (line[from] == '"') {
        for (to = from + 1; to < line.size() && line[to] != '"'; ++to)
            if (line[to] == '\\') ++to;
        ++to;
    } else {
        while (to < line.size() && line[to] != ',' && line[to] != '}') ++to;
    }
    return line.substr(from, to - from);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children of `pid` (Linux /proc).
std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> kids;
    DIR* d = opendir("/proc");
    if (d == nullptr) return kids;
    while (dirent* e = readdir(d)) {
        const pid_t p = static_cast<pid_t>(atoi(e->d_name));
        if (p <= 0) continue;
        const std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) kids.push_back(p);
    }
    closedir(d);
    return kids;
}

std::vector<std::string> CommandLine(pid_t pid) {
    const std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string arg;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    return args;
}

// Several targets, each its own simulator; ports() in the order made.
struct Targets {
    std::vector<std::unique_ptr<e2e::Simulator>> sims;
    void Add(const std::vector<std::string>& flags, const std::string& linkName = "ttysim") {
        sims.push_back(std::make_unique<e2e::Simulator>(flags, linkName));
        ASSERT_TRUE(sims.back()->ok()) << sims.back()->error();
    }
    std::vector<std::string> ports() const {
        std::vector<std::string> p;
        for (const auto& s : sims) p.push_back(s->link());
        return p;
    }
};

std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& ports) {
    head.insert(head.end(), ports.begin(), ports.end());
    return head;
}

// The outcomes update-many must tell apart, each beside what `update` alone prints for the
// same target.
TEST(Batch, MixedOutcomes) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    struct Kind {
        const char* name;
        std::vector<std::string> flags;  // empty name: no simulator
        std::string summary;             // after "<port>: "
        bool updated;
        int percent;
    };
    const std::vector<Kind> kinds = {
        {"updated", {"--boot-reply", "4F 4B 0D 0A", "--greeting", "4C 44 52 2B"}, "updated", true, 100},
        {"rejected", {"--status-error", "2:200"}, "failed: Error. Error code 200.", false, 44},
        {"silent", {"--silent-from", "1"}, "failed: Failed: Target is not responding.", false, 0},
        {"missing", {}, "failed: Error: \\\\.\\PORT in use or does not exist.", false, 0},
        {"held", {}, "failed: Error: \\\\.\\PORT in use or does not exist.", false, 0},
        {"no plus", {"--greeting", "4C 44 52"}, "failed: Loader start failed.", false, 0},
        {"long boot reply", {"--boot-reply-count", "1100"}, "failed: ended without a message (exit status 255)", false,
         0},
        {"longest boot reply", {"--boot-reply-count", "1024"}, "updated", true, 100},
    };
    // Two sets of targets: one for the batch, one for update alone.
    std::vector<std::string> ports, alonePorts;
    Targets batch, alone;
    e2e::HostPort holder, aloneHolder;
    for (const Kind& k : kinds) {
        if (std::string(k.name) == "missing") {
            ports.push_back(work.File("missing:port"));
            alonePorts.push_back(ports.back());
            continue;
        }
        batch.Add(k.flags);
        alone.Add(k.flags);
        ports.push_back(batch.sims.back()->link());
        alonePorts.push_back(alone.sims.back()->link());
    }
    ASSERT_TRUE(holder.Open(ports[4]));
    ASSERT_TRUE(aloneHolder.Open(alonePorts[4]));

    std::vector<std::unique_ptr<e2e::Process>> aloneRuns;
    for (const std::string& port : alonePorts)
        aloneRuns.push_back(std::make_unique<e2e::Process>(e2e::UpdatePath(), std::vector<std::string>{image, "-COM", port}));
    const std::string logs = work.File("logs");
    const std::string report = work.File("report.jsonl");
    const e2e::RunResult r = e2e::Run(ManyPath(), Args({"--report", report, "--logs", logs, image}, ports));
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Plain lines to a pipe: no cursor movement, no carriage return, no colour.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(ports[0] + ": transferring"), std::string::npos) << r.out;

    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), kinds.size() + 1);
    EXPECT_EQ(lines.back(), "2 of 8 targets updated.");
    const std::vector<std::string> summary(lines.end() - static_cast<long>(kinds.size()) - 1, lines.end() - 1);
    const std::vector<std::string> reportLines = Lines(ReadAll(report));
    ASSERT_EQ(reportLines.size(), kinds.size()) << ReadAll(report);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const Kind& k = kinds[i];
        SCOPED_TRACE(k.name);
        const std::string expected = Replace(k.summary, "PORT", ports[i]);
        EXPECT_EQ(summary[i], ports[i] + ": " + expected);

        const e2e::RunResult a = aloneRuns[i]->Wait(30000);
        const std::string& line = reportLines[i];
        EXPECT_EQ(Field(line, "port"), Quoted(ports[i])) << line;
        EXPECT_EQ(Field(line, "updated"), k.updated ? "true" : "false") << line;
        EXPECT_EQ(Field(line, "exit_status"), std::to_string(a.exitCode)) << line;
        const std::string message = k.updated ? std::string("Target updated successfully.")
                                    : expected.find("without a message") != std::string::npos ? std::string()
                                                                                                 : expected.substr(8);
        EXPECT_EQ(Field(line, "message"), Quoted(Replace(message, "\\", "\\\\"))) << line;
        EXPECT_EQ(Field(line, "percent"), std::to_string(k.percent)) << line;
        EXPECT_GT(std::stod(Field(line, "seconds")), 0.0) << line;
        const std::string log = Field(line, "log");
        ASSERT_EQ(log.substr(0, logs.size() + 2), "\"" + logs + "/") << line;
        EXPECT_EQ(log.find('/', logs.size() + 2), std::string::npos) << "the log lies in DIR itself: " << log;
        EXPECT_EQ(ReadAll(log.substr(1, log.size() - 2)), Replace(a.out, alonePorts[i], ports[i]));
        EXPECT_EQ(Field(line, "image_sha256").size(), 66u) << line;
        EXPECT_EQ(Field(line, "image_sha256"), Field(reportLines[0], "image_sha256"));
    }
    EXPECT_EQ(batch.sims[0]->Received(), e2e::ExpectedTransfer(kImage));
}

// The image's SHA-256 in the report is that of the file's bytes.
TEST(Batch, ReportNamesTheImageBySha256) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", "00 01 02 03 04\n");
    const std::string report = work.File("r.jsonl");
    const e2e::RunResult r = e2e::Run(ManyPath(), {"--report", report, image, work.File("none")});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // image_sha256: of the bytes each target is sent, as --check says; file_sha256: of the file.
    const std::string sent = many::Sha256Hex(std::string("\x00\x01\x02\x03\x04", 5));
    EXPECT_EQ(Field(ReadAll(report), "image_sha256"), Quoted(sent));
    EXPECT_EQ(Field(ReadAll(report), "file_sha256"),
              Quoted("1f31eaced2f23230b2582a67f342c28d63ff02f74674d56570f5c9423092c833"));
    EXPECT_NE(e2e::Run(ManyPath(), {"--check", image}).out.find("SHA-256 " + sent), std::string::npos);
    EXPECT_EQ(Field(ReadAll(report), "log"), "null");
    // Nothing else is left beside the report.
    std::vector<std::string> names;
    DIR* d = opendir(work.path().c_str());
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "image.txt", "r.jsonl"}));
}

TEST(Batch, ThirtyTwoTargetsAtOnce) {
    Targets targets;
    for (int i = 0; i < 32; ++i) targets.Add({});
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    const e2e::RunResult r = e2e::Run(ManyPath(), Args({image}, targets.ports()), {std::nullopt, 90000, ""});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), "32 of 32 targets updated.");
    for (const auto& sim : targets.sims) EXPECT_EQ(sim->Received(), e2e::ExpectedTransfer(kImage)) << sim->link();
    // All at once: about the time of one run (5.6 s of fixed waits), far from 32 of them.
    EXPECT_LT(r.seconds, 60.0);
}

// Ports named by their USB identity (a sysfs tree of the test's own whose device nodes are the
// targets' links): each run finds its own board.
TEST(Batch, UsbPortTexts) {
    usbtree::Tree tree;
    Targets targets;
    std::vector<std::string> ports;
    for (int i = 0; i < 2; ++i) {
        targets.Add({});
        const std::string device = usbtree::kHub + "/1-" + std::to_string(i + 1);
        const std::string serial = "BOARD" + std::to_string(i);
        tree.Device(device, "0403", "6001", serial.c_str(), "FTDI", "FT232R USB UART", " 1");
        tree.Interface(device + "/1-" + std::to_string(i + 1) + ":1.0", "00");
        const std::string name = "ttyUSB" + std::to_string(i);
        tree.Tty(name, device + "/1-" + std::to_string(i + 1) + ":1.0/" + name, -1, false);
        tree.Node(name, targets.sims.back()->link());
        ports.push_back("usb:serial=" + serial);
    }
    setenv("UPDATE_TEST_SYSFS_ROOT", tree.Sys().c_str(), 1);
    setenv("UPDATE_TEST_DEV_ROOT", tree.Dev().c_str(), 1);
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    const e2e::RunResult r = e2e::Run(ManyPath(), Args({image}, ports));
    unsetenv("UPDATE_TEST_SYSFS_ROOT");
    unsetenv("UPDATE_TEST_DEV_ROOT");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), "2 of 2 targets updated.");
    for (const auto& sim : targets.sims) EXPECT_EQ(sim->Received(), e2e::ExpectedTransfer(kImage)) << sim->link();
}

struct Event {
    long long ns;
    int delta;
};

// Never more than N ports open at once, and the image is the one read at the start even when
// the file changes during the batch.
TEST(Batch, JobsLimitTheOpenPorts) {
    e2e::TempDir work;
    Targets targets;
    for (int i = 0; i < 8; ++i) targets.Add({"--events", work.File("events" + std::to_string(i))});
    const std::string image = work.WriteFile("image.txt", kImage);
    e2e::Process p(ManyPath(), Args({"--jobs", "3", image}, targets.ports()));
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.WaitForOutput(": opened", 20000)) << p.Output();
    work.WriteFile("image.txt", "00 11 22 33 44\n");
    const e2e::RunResult r = p.Wait(120000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), "8 of 8 targets updated.");

    std::vector<Event> events;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(targets.sims[i]->Received(), e2e::ExpectedTransfer(kImage));
        const std::vector<std::string> lines = Lines(work.ReadFile("events" + std::to_string(i)));
        EXPECT_EQ(lines.size(), 4u) << "two openings and two closings";
        for (const std::string& line : lines) {
            const std::size_t space = line.find(' ');
            ASSERT_NE(space, std::string::npos) << line;
            events.push_back({std::stoll(line.substr(space + 1)), line.compare(0, space, "opened") == 0 ? 1 : -1});
        }
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.ns != b.ns ? a.ns < b.ns : a.delta < b.delta;  // a closing first at the same instant
    });
    int open = 0, most = 0;
    for (const Event& e : events) most = std::max(most, open += e.delta);
    EXPECT_EQ(most, 3);
}

// Each usage error: exit status 2, what is wrong and the usage text on standard error,
// nothing on standard output, no port opened, no report, no log directory.
TEST(Batch, UsageErrorsTouchNoPort) {
    e2e::TempDir work;
    e2e::Simulator sim({"--events", work.File("events")});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string image = work.WriteFile("image.txt", kImage);
    const std::string port = sim.link();
    const std::string report = work.File("report.jsonl");
    const std::string logs = work.File("logs");
    const std::string empty = work.WriteFile("empty.txt", " \r\n; nothing\n");
    const std::string cut = work.WriteFile("cut.txt", "01 02 03\n");
    work.WriteFile("image.txt.log", kImage);  // an upgrade file that is the log of a port "image.txt"
    std::string many;
    for (int i = 0; i < 131073; ++i) many += "00 ";
    const std::string huge = work.WriteFile("huge.txt", many);
    // Upgrade files at the size bound: exactly 16 MiB is read (and refused for its image), one
    // byte more is not read.
    std::string bound;
    while (bound.size() + 3 <= (16u << 20)) bound += "00\n";
    bound.resize(16u << 20, '\n');
    const std::string atBound = work.WriteFile("16mib.txt", bound);
    const std::string pastBound = work.WriteFile("16mib-and-one.txt", bound + "\n");
    ASSERT_EQ(symlink(image.c_str(), work.File("link").c_str()), 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{"--report", report, "--logs", logs, image}, "no port text given"},
        {{"--report", report, "--logs", logs, image, port, port}, "given twice"},
        {{"--report", report, "--logs", logs, "--colour", image, port}, "unknown option --colour"},
        {{"--report", report, "--logs", logs, "--jobs", "0", image, port}, "--jobs needs a positive number"},
        {{"--report", report, "--logs", logs, "--jobs", "x", image, port}, "--jobs needs a positive number"},
        {{"--report", report, "--logs", logs, work.File("no-such-image"), port}, "cannot open the upgrade file"},
        {{"--report", report, "--logs", logs, work.path(), port}, "cannot open the upgrade file"},
        {{"--report", report, "--logs", logs, image, "-COM", port}, "unknown option -COM"},
        // The report's place is checked first.
        {{"--report", work.path(), "--logs", logs, image, port}, "--report names a directory"},
        {{"--report", work.File("missing/r.jsonl"), "--logs", logs, image, port}, "--report names a file in a missing directory"},
        {{"--report", image, "--logs", logs, image, port}, "--report names the upgrade file"},
        {{"--report", work.File("link"), "--logs", logs, image, port}, "--report names the upgrade file"},
        {{"--report", "/dev/null", "--logs", logs, image, port}, "--report names a device: /dev/null"},
        {{"--report", report, "--logs", work.path(), work.File("image.txt.log"), "image.txt"}, "the log of 'image.txt' would overwrite"},
        // What update would refuse after the hand-over is refused before any port.
        {{"--report", report, "--logs", logs, empty, port}, "update would refuse '" + empty + "': Error: Upgrade image is empty."},
        {{"--report", report, "--logs", logs, cut, port}, "Error: Upgrade image ends inside a record."},
        {{"--report", report, "--logs", logs, huge, port}, "Error: Upgrade image exceeds 131072 bytes."},
        {{"--report", report, "--logs", logs, "/dev/zero", port}, "is larger than 16 MiB"},
        {{"--report", report, "--logs", logs, atBound, port},
         "update would refuse '" + atBound + "': Error: Upgrade image exceeds 131072 bytes."},
        {{"--report", report, "--logs", logs, pastBound, port},
         "the upgrade file '" + pastBound + "' is larger than 16 MiB"},
    };
    for (const auto& row : table) {
        const e2e::RunResult r = e2e::Run(ManyPath(), row.first);
        EXPECT_EQ(r.exitCode, 2) << row.second;
        EXPECT_EQ(r.out, "") << row.second;
        EXPECT_NE(r.err.find(row.second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: update-many [options] [--] <upgrade file> <port text>..."),
                  std::string::npos)
            << r.err;
    }
    // An image that only root may read, as an ordinary user.
    chmod(image.c_str(), 0600);
    chmod(work.path().c_str(), 0755);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(ManyPath().c_str(), ManyPath().c_str(), image.c_str(), port.c_str(), static_cast<char*>(nullptr));
        _exit(101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "100: cannot become uid 65534; 101: cannot run update-many as that user";

    e2e::SleepMs(50);
    EXPECT_EQ(work.ReadFile("events"), "") << "a port was opened";
    EXPECT_EQ(access(report.c_str(), F_OK), -1);
    EXPECT_EQ(access(logs.c_str(), F_OK), -1);
    EXPECT_EQ(work.ReadFile("image.txt"), kImage);
    EXPECT_EQ(work.ReadFile("image.txt.log"), kImage);
}

// update-many runs the update beside it and no other: without one it stops before any port.
TEST(Batch, NeedsUpdateBesideIt) {
    e2e::TempDir work;
    e2e::Simulator sim({"--events", work.File("events")});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string many = work.WriteFile("update-many", ReadAll(ManyPath()));
    chmod(many.c_str(), 0755);
    const std::string image = work.WriteFile("image.txt", kImage);
    const e2e::RunResult r = e2e::Run(many, {image, sim.link()});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "update-many: cannot find the update program beside update-many: " + work.File("update") + "\n");
    EXPECT_EQ(work.ReadFile("events"), "");
}

// Ctrl-C in the middle: no further run starts, the running ones are interrupted and waited
// for, everything is reported as not updated, the private copy is gone, exit status 1.
TEST(Batch, InterruptStopsTheBatch) {
    e2e::TempDir work;
    Targets targets;
    for (int i = 0; i < 3; ++i) targets.Add({"--status-delay", "400"});
    std::string text;
    for (int i = 0; i < 40; ++i) text += "00 01 02 03 04\n";  // 40 records of 5 bytes, 16 s at least
    const std::string image = work.WriteFile("image.txt", text);
    const std::string report = work.File("report.jsonl");
    e2e::Process p(ManyPath(), Args({"--jobs", "2", "--report", report, image}, targets.ports()));
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.WaitForOutput(targets.ports()[1] + ": transferring", 30000)) << p.Output();

    // Each run reads the private copy: the same bytes, this user's alone, in a private directory.
    std::vector<pid_t> kids = Children(p.pid());
    ASSERT_EQ(kids.size(), 2u);
    const std::vector<std::string> args = CommandLine(kids[0]);
    ASSERT_EQ(args.size(), 4u);
    const std::string copy = args[1];
    EXPECT_EQ(args[2], "-COM");
    EXPECT_EQ(CommandLine(kids[1])[1], copy);
    EXPECT_NE(copy, image);
    EXPECT_EQ(ReadAll(copy), text);
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(copy.substr(0, copy.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    kill(p.pid(), SIGINT);
    const e2e::RunResult r = p.Wait(20000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines.back(), "0 of 3 targets updated.");
    EXPECT_EQ(lines[lines.size() - 4].rfind(targets.ports()[0] + ": failed: ", 0), 0u) << r.out;
    EXPECT_EQ(lines[lines.size() - 3].rfind(targets.ports()[1] + ": failed: ", 0), 0u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], targets.ports()[2] + ": failed: not started (the batch was interrupted)");
    const std::vector<std::string> reportLines = Lines(ReadAll(report));
    ASSERT_EQ(reportLines.size(), 3u);
    for (const std::string& line : reportLines) EXPECT_EQ(Field(line, "updated"), "false") << line;
    EXPECT_EQ(Field(reportLines[2], "exit_status"), "null");
    EXPECT_EQ(access(copy.c_str(), F_OK), -1) << "the private copy is left";
    EXPECT_EQ(access(copy.substr(0, copy.rfind('/')).c_str(), F_OK), -1);
    for (pid_t kid : kids) EXPECT_NE(kill(kid, 0), 0) << "a run is still going";
    // The interrupted runs let go of their ports (a target in its loader ends when the host
    // closes); the third target was never touched.
    EXPECT_EQ(targets.sims[0]->WaitExit(5000), 0);
    EXPECT_EQ(targets.sims[1]->WaitExit(5000), 0);
    EXPECT_EQ(targets.sims[2]->Received(), "");
    e2e::HostPort port;
    EXPECT_TRUE(port.Open(targets.ports()[2]));
}

// update-many on a pseudo-terminal of 100 x 30 that is its controlling terminal, standard
// input from /dev/null. Once the output holds `when`, `type` is typed on the terminal.
struct TerminalRun {
    std::string out;
    int status = -1;
};

TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& when = "",
                          const std::string& type = "") {
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave = ptsname(master);
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    const std::string many = ManyPath();
    std::vector<char*> argv{const_cast<char*>(many.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        ioctl(fd, TIOCSWINSZ, &ws);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("TERM", "xterm", 1);
        execv(many.c_str(), argv.data());
        _exit(127);
    }
    bool typed = type.empty();
    const double deadline = e2e::NowMs() + 60000;
    char buffer[4096];
    while (e2e::NowMs() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) {
            if (waitpid(pid, &run.status, WNOHANG) == pid) break;
            continue;
        }
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO: the terminal's last writer is gone
        run.out.append(buffer, static_cast<std::size_t>(n));
        if (!typed && run.out.find(when) != std::string::npos) {
            typed = write(master, type.data(), type.size()) == static_cast<ssize_t>(type.size());
        }
    }
    if (waitpid(pid, &run.status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
    }
    close(master);
    return run;
}

// Output on a terminal: the table is redrawn in place.
TEST(Batch, TerminalShowsATableRedrawnInPlace) {
    e2e::Simulator sim({"--status-delay", "300"});  // a transfer long enough to be drawn
    ASSERT_TRUE(sim.ok()) << sim.error();
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    const TerminalRun r = RunOnTerminal({image, sim.link(), work.File("missing")});
    const std::string& out = r.out;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << out;
    EXPECT_NE(out.find("PORT"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[3A"), std::string::npos) << "cursor up over the heading and two rows";
    EXPECT_NE(out.find("transferring"), std::string::npos);
    EXPECT_NE(out.find(sim.link() + ": updated\r\n"), std::string::npos) << out;  // the terminal's own CR
    EXPECT_NE(out.find("1 of 2 targets updated.\r\n"), std::string::npos) << out;
    // No line of the live view scrolls by: the first heading is drawn once, before any cursor-up.
    EXPECT_EQ(out.find("PORT"), out.rfind("PORT", out.find("\x1b[3A")));
}

// Ctrl-C typed on the terminal reaches update-many, which interrupts each run once.
TEST(Batch, CtrlCOnTheTerminal) {
    e2e::Simulator sim({"--status-delay", "500"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    e2e::TempDir work;
    std::string text;
    for (int i = 0; i < 40; ++i) text += "00 01 02 03 04\n";
    const std::string image = work.WriteFile("image.txt", text);
    const std::string report = work.File("report.jsonl");
    const double start = e2e::NowMs();
    const TerminalRun r = RunOnTerminal({"--report", report, image, sim.link()}, "transferring", "\x03");
    EXPECT_LT(e2e::NowMs() - start, 30000) << "the batch went on after Ctrl-C";
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.out;
    EXPECT_NE(r.out.find(sim.link() + ": failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 of 1 targets updated.\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(Field(ReadAll(report), "updated"), "false");
    EXPECT_EQ(sim.WaitExit(5000), 0) << "the run let go of the port";
}

// The first-release build has its own update-many, which runs the first-release update.
TEST(Batch, FirstReleaseBuild) {
    Targets targets;
    targets.Add({}, "COM-sim1");
    targets.Add({"--status-error", "1:9"}, "COM-sim2");
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    const std::string logs = work.File("logs");
    const e2e::RunResult r = e2e::Run(ManyFirstReleasePath(), Args({"--logs", logs, image}, targets.ports()));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], targets.ports()[0] + ": updated");
    EXPECT_EQ(lines[lines.size() - 2], targets.ports()[1] + ": failed: Error. Error code 9.");
    // The first release prints the port name as given, and its progress on new lines.
    const std::string log = work.ReadFile("logs/" + Replace(targets.ports()[0], "/", "%2F") + ".log");
    EXPECT_NE(log.find(targets.ports()[0] + " opened.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nTransferring.. - 0% done."), std::string::npos) << log;
}

}  // namespace

// ---- What update-many tells and keeps, whatever the targets, signals and pipes do.

std::string Unquote(const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); }

// Runs a shell command line (bash), with update-many's path as $MANY.
e2e::RunResult Shell(const std::string& command, int timeoutMs = 90000) {
    return e2e::Run("/bin/bash", {"-c", "MANY='" + ManyPath() + "'; " + command}, {std::nullopt, timeoutMs, ""});
}

std::string Words(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += " '" + w + "'";
    return out;
}

// Greetings and boot replies that hold update's own closing messages, ESC, BEL and CR: the
// outcome is what update really ended with, and nothing of the target reaches the terminal raw.
TEST(Batch, HostileGreetingsFakeNothing) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    targets.Add({"--boot-reply", e2e::Hex("\x1b[2J\a\r\nTarget updated successfully.\n"),
                 "--greeting", e2e::Hex("\nFailed: Target is not responding.\n\x1b]0;x\a+")});
    targets.Add({"--greeting", e2e::Hex("\rTransferring.. 100% done.  \nTarget updated successfully.\n+"),
                 "--status-error", "1:9"});
    targets.Add({"--greeting", e2e::Hex(std::string("\nTarget updated successfully.\n\0+", 32))});
    const std::string report = work.File("r.jsonl");
    const e2e::RunResult r = e2e::Run(ManyPath(), Args({"--report", report, image}, targets.ports()));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[lines.size() - 4], targets.ports()[0] + ": updated");
    EXPECT_EQ(lines[lines.size() - 3], targets.ports()[1] + ": failed: Error. Error code 9.");
    EXPECT_EQ(lines[lines.size() - 2], targets.ports()[2] + ": updated");  // a zero byte ends the summary's text
    EXPECT_EQ(r.out.find_first_of("\x1b\a\r"), std::string::npos) << r.out;
    const std::vector<std::string> reportLines = Lines(ReadAll(report));
    ASSERT_EQ(reportLines.size(), 3u);
    EXPECT_EQ(Field(reportLines[0], "updated"), "true");
    EXPECT_EQ(Field(reportLines[1], "message"), Quoted("Error. Error code 9."));
}

// nohup: a hang-up ignored at start stays ignored by update-many and by its runs.
TEST(Batch, HangUpIgnoredAtStartStaysIgnored) {
    e2e::TempDir work;
    Targets targets;
    for (int i = 0; i < 3; ++i) targets.Add({"--status-delay", "100"});
    std::string text;
    for (int i = 0; i < 10; ++i) text += "00 01 02 03 04\n";
    const std::string image = work.WriteFile("image.txt", text);
    e2e::Process p("/bin/bash", {"-c", "trap '' HUP; exec '" + ManyPath() + "'" + Words(Args({image}, targets.ports()))});
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.WaitForOutput(": transferring", 30000)) << p.Output();
    kill(p.pid(), SIGHUP);
    for (pid_t kid : Children(p.pid())) kill(kid, SIGHUP);
    const e2e::RunResult r = p.Wait(60000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), "3 of 3 targets updated.");
    for (const auto& sim : targets.sims) EXPECT_EQ(sim->Received(), e2e::ExpectedTransfer(text));
}

// Runs update-many with its standard output into a pipe of one page that nobody reads for
// `stallMs`, then reads it all; its standard input is the null device.
std::string RunIntoStalledPipe(const std::vector<std::string>& args, int stallMs, int* exitCode) {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::vector<char*> argv;
    const std::string many = ManyPath();
    argv.push_back(const_cast<char*>(many.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execv(many.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    e2e::SleepMs(stallMs);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The same lines reach a reader of the pipe that stalls (while runs end and SIGCHLD comes) as
// one that does not.
TEST(Batch, StalledReaderLosesNoLine) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    auto run = [&](int stallMs) {
        Targets targets;
        for (int i = 0; i < 64; ++i) targets.Add({});
        int exitCode = -1;
        const std::string out = RunIntoStalledPipe(Args({image}, targets.ports()), stallMs, &exitCode);
        EXPECT_EQ(exitCode, 0) << out;
        std::vector<std::string> lines = Lines(out);
        for (std::string& line : lines)
            for (int i = 0; i < 64; ++i) line = Replace(line, targets.ports()[i] + ":", "P" + std::to_string(i) + ":");
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::vector<std::string> plain = run(0);
    const std::vector<std::string> stalled = run(9000);  // past the end of every run
    // opened, boot reply, waiting, transferring 0%, 25%, 50%, 75%, updated; the count
    EXPECT_EQ(plain.size(), 64u * 8 + 1);
    EXPECT_EQ(stalled, plain);
}

// `| head -n 1`: the batch goes on to its end, the report is whole, the status is the batch's.
TEST(Batch, BrokenStandardOutputStopsNothing) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    for (int i = 0; i < 3; ++i) targets.Add({});
    const std::string report = work.File("r.jsonl");
    const std::string logs = work.File("logs");
    const e2e::RunResult r = Shell("\"$MANY\"" + Words(Args({"--report", report, "--logs", logs, image}, targets.ports())) +
                                   " | head -n 1; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    const std::vector<std::string> reportLines = Lines(ReadAll(report));
    ASSERT_EQ(reportLines.size(), 3u);
    for (const std::string& line : reportLines) EXPECT_EQ(Field(line, "updated"), "true") << line;
    for (const auto& sim : targets.sims) EXPECT_EQ(sim->Received(), e2e::ExpectedTransfer(kImage));
    for (const std::string& line : reportLines) {
        EXPECT_NE(ReadAll(Unquote(Field(line, "log"))).find("Target updated successfully."), std::string::npos);
        EXPECT_EQ(Field(line, "image_sha256"), Quoted(many::Sha256Hex(targets.sims[0]->Received())));
    }
}

// A report that cannot be put in place stays under its temporary name, which the message names.
TEST(Batch, ReportThatCannotBeRenamedIsKept) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    targets.Add({});
    const std::string report = work.File("r.jsonl");
    e2e::Process p(ManyPath(), Args({"--report", report, image}, targets.ports()));
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.WaitForOutput(": opened", 20000)) << p.Output();
    ASSERT_EQ(mkdir(report.c_str(), 0755), 0);  // the rename now fails
    ASSERT_EQ(mkdir((report + "/x").c_str(), 0755), 0);
    const e2e::RunResult r = p.Wait(60000);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::size_t at = r.err.find("the report is kept as ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string kept = r.err.substr(at + 22, r.err.size() - at - 23);
    EXPECT_EQ(kept.rfind(report + ".", 0), 0u) << kept;
    EXPECT_NE(kept.find_first_not_of("0123456789", report.size() + 1), std::string::npos) << "a guessable name";
    EXPECT_EQ(Field(ReadAll(kept), "updated"), "true");
}

// A run inherits standard input, its output pipe and nothing else: a stand-in `update` beside
// a copy of update-many lists its descriptors, with a log, the report and a descriptor that
// the caller left open.
TEST(Batch, RunsInheritNothingElse) {
    e2e::TempDir work;
    const std::string many = work.WriteFile("update-many", ReadAll(ManyPath()));
    chmod(many.c_str(), 0755);
    const std::string update = work.WriteFile("update", "#!/bin/sh\nexec ls /proc/self/fd\n");
    chmod(update.c_str(), 0755);
    const std::string image = work.WriteFile("image.txt", kImage);
    const std::string logs = work.File("logs");
    const e2e::RunResult r = e2e::Run("/bin/bash", {"-c", "exec 7<'" + image + "'; exec '" + many + "' --report '" +
                                                              work.File("r.jsonl") + "' --logs '" + logs + "' '" +
                                                              image + "' A B C"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    for (const char* port : {"A", "B", "C"})
        EXPECT_EQ(ReadAll(logs + "/" + port + ".log"), "0\n1\n2\n3\n") << port << ": 3 is the listing of ls itself";
    EXPECT_NE(r.out.find("A: failed: output not recognised (exit status 0)"), std::string::npos) << r.out;
}

// --timeout ends a board that never comes back; the others go on.
TEST(Batch, TimeoutEndsABoardThatNeverComesBack) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    targets.Add({"--restart-gone", "3600000"});
    targets.Add({});
    const std::string report = work.File("r.jsonl");
    const e2e::RunResult r = e2e::Run(ManyPath(), Args({"--timeout", "20", "--report", report, image}, targets.ports()));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], targets.ports()[0] + ": failed: timed out after 20 s");
    EXPECT_EQ(lines[lines.size() - 2], targets.ports()[1] + ": updated");
    EXPECT_LT(r.seconds, 50.0);  // 20 s, and 3 s more at most for SIGKILL
    EXPECT_EQ(Field(Lines(ReadAll(report))[0], "message"), Quoted("timed out after 20 s"));
}

// --timeout on time: a silent board's run ends at the bound, not a second later; a run that
// ignores SIGTERM gets SIGKILL 3 s after it, not before. The `update` beside a copy of
// update-many is the real one, but for the port text "stubborn".
TEST(Batch, TimeoutEndsRunsOnTime) {
    e2e::TempDir work;
    const std::string many = work.WriteFile("update-many", ReadAll(ManyPath()));
    chmod(many.c_str(), 0755);
    const std::string update = work.WriteFile(
        "update", "#!/bin/sh\nif [ \"$3\" = stubborn ]; then trap '' TERM; exec sleep 30; fi\nexec '" +
                      e2e::UpdatePath() + "' \"$@\"\n");
    chmod(update.c_str(), 0755);
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    targets.Add({"--no-greeting"});
    const std::string report = work.File("r.jsonl");
    const e2e::RunResult r =
        e2e::Run(many, {"--timeout", "2", "--report", report, image, targets.ports()[0], "stubborn"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::vector<std::string> lines = Lines(ReadAll(report));
    ASSERT_EQ(lines.size(), 2u) << ReadAll(report);
    const struct {
        const char* what;
        double atLeast, within;
        const char* exitStatus;
    } rows[] = {
        {"silent board, ended by SIGTERM", 2.0, 2.9, "143"},
        {"SIGTERM ignored, ended by SIGKILL", 5.0, 5.9, "137"},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(Field(lines[i], "message"), Quoted("timed out after 2 s"));
        EXPECT_EQ(Field(lines[i], "exit_status"), rows[i].exitStatus);
        const double seconds = std::stod(Field(lines[i], "seconds"));
        EXPECT_GE(seconds, rows[i].atLeast);
        EXPECT_LT(seconds, rows[i].within);
    }
}

// --help and --version on standard output, --check without a port, a port text "-COM" after --.
TEST(Batch, HelpVersionCheckAndDashPorts) {
    e2e::TempDir work;
    e2e::RunResult r = e2e::Run(ManyPath(), {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("usage: update-many", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    r = e2e::Run(ManyPath(), {"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("update-many ") + MANY_VERSION + "\n");

    const std::string image = work.WriteFile("image.txt", std::string(kImage) + "; the end\n00\n");
    r = e2e::Run(ManyPath(), {"--check", image});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, image + ": 3 records, 47 bytes, SHA-256 " +
                         many::Sha256Hex(e2e::ExpectedTransfer(kImage)) +
                         "\nloading stops at line 4, column 1 (byte 141); the rest of the file is not read\n");
    r = e2e::Run(ManyPath(), {"--check", work.WriteFile("cut.txt", "01 02\n")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("Error: Upgrade image ends inside a record."), std::string::npos) << r.err;

    r = e2e::Run(ManyPath(), {"--", work.WriteFile("-image", kImage), "-COM"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(Lines(r.out).front().rfind("-COM: failed: Error: ", 0), 0u) << r.out;
}

// A run that prints without end: its log stops at 64 MiB with one last line, the batch still
// hears Ctrl-C at once, and the run is ended.
TEST(Batch, EndlessOutputIsBounded) {
    e2e::TempDir work;
    const std::string many = work.WriteFile("update-many", ReadAll(ManyPath()));
    chmod(many.c_str(), 0755);
    const std::string update = work.WriteFile("update", "#!/bin/sh\nexec yes 'Target updated successfully.'\n");
    chmod(update.c_str(), 0755);
    const std::string image = work.WriteFile("image.txt", kImage);
    const std::string logs = work.File("logs");
    e2e::Process p(many, {"--logs", logs, image, "A"});
    ASSERT_TRUE(p.ok()) << p.error();
    const std::string log = logs + "/A.log";
    const long long limit = 64ll << 20;
    struct stat st {};
    for (int i = 0; i < 600 && !(stat(log.c_str(), &st) == 0 && st.st_size > limit); ++i) e2e::SleepMs(100);
    ASSERT_GT(st.st_size, limit) << "the log did not reach 64 MiB";
    e2e::SleepMs(300);
    kill(p.pid(), SIGINT);
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), "0 of 1 targets updated.");
    const std::string text = ReadAll(log);
    const std::string last = "\nupdate-many: this log stops here, at 64 MiB; the run went on\n";
    EXPECT_EQ(text.size(), static_cast<std::size_t>(limit) + last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// ---- A stop stops every run, every board is tried, and no result is lost.

namespace {

// Listeners on 127.0.0.1 that the system answers for and nobody reads: a port text each
// (socket://127.0.0.1:P), standing in for many boards that never reply.
struct SilentPorts {
    std::vector<int> fds;
    std::vector<std::string> texts;
    explicit SilentPorts(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            sockaddr_in address{};
            const int fd = ListenOnLoopback(SOCK_STREAM, 16, &address);
            if (fd < 0) return;
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fds.push_back(fd);
            texts.push_back("socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
        }
    }
    ~SilentPorts() {
        for (int fd : fds) close(fd);
    }
    bool ok(std::size_t n) const { return fds.size() == n; }
};

// Raises this process's limit of open files so that it can hold `n` more.
bool RoomForDescriptors(std::size_t n) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= n + 256;
}

bool Alive(pid_t pid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// The files in `dir` whose names begin with `prefix`.
std::vector<std::string> FilesBeginningWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(dir + "/" + e->d_name);
    closedir(d);
    return found;
}

// The file that "the report is kept as <file>" on standard error names, from `cwd`; "" if none.
std::string KeptReport(const std::string& err, const std::string& cwd) {
    const std::string said = "the report is kept as ";
    const std::size_t at = err.find(said);
    if (at == std::string::npos) return std::string();
    std::string kept = err.substr(at + said.size());
    kept = kept.substr(0, kept.find('\n'));
    return kept.empty() || kept[0] == '/' ? kept : cwd + "/" + kept;
}

}  // namespace

// Started from a script that ignores SIGINT (a background job), SIGTERM and SIGHUP still end
// every run, which lets go of its port; the report holds every board; the exit status is 1.
TEST(Batch, TermAndHangUpEndEveryRunWhenInterruptWasIgnored) {
    e2e::TempDir work;
    std::string text;
    for (int i = 0; i < 40; ++i) text += "00 01 02 03 04\n";  // 16 s at least
    const std::string image = work.WriteFile("image.txt", text);
    struct Case {
        int signal;
        Targets targets;
        std::string report;
        std::unique_ptr<e2e::Process> p;
        std::vector<pid_t> kids;
    };
    Case cases[2];
    cases[0].signal = SIGTERM;
    cases[1].signal = SIGHUP;
    for (Case& c : cases) {
        for (int i = 0; i < 3; ++i) c.targets.Add({"--status-delay", "400"});
        c.report = work.File("r" + std::to_string(c.signal) + ".jsonl");
        c.p = std::make_unique<e2e::Process>(
            "/bin/bash", std::vector<std::string>{"-c", "trap '' INT; exec '" + ManyPath() + "' --jobs 2 --report '" +
                                                            c.report + "'" + Words(Args({image}, c.targets.ports()))});
        ASSERT_TRUE(c.p->ok()) << c.p->error();
    }
    for (Case& c : cases) {
        ASSERT_TRUE(c.p->WaitForOutput(c.targets.ports()[1] + ": transferring", 30000)) << c.p->Output();
        c.kids = Children(c.p->pid());
        ASSERT_EQ(c.kids.size(), 2u);
        kill(c.p->pid(), c.signal);
    }
    for (Case& c : cases) {
        const e2e::RunResult r = c.p->Wait(20000);
        EXPECT_FALSE(r.timedOut) << c.signal;
        EXPECT_EQ(r.exitCode, 1) << c.signal << r.out << r.err;
        EXPECT_LT(r.seconds, 30.0);
        EXPECT_EQ(Lines(r.out).back(), "0 of 3 targets updated.") << r.out;
        const std::vector<std::string> lines = Lines(ReadAll(c.report));
        ASSERT_EQ(lines.size(), 3u) << c.signal;
        for (const std::string& line : lines) EXPECT_EQ(Field(line, "updated"), "false") << line;
        EXPECT_EQ(Field(lines[2], "exit_status"), "null");
        for (pid_t kid : c.kids) EXPECT_FALSE(Alive(kid)) << "a run is still going";
        // The runs let go of their ports at once: each target in its loader ends when its
        // host closes.
        EXPECT_EQ(c.targets.sims[0]->WaitExit(5000), 0);
        EXPECT_EQ(c.targets.sims[1]->WaitExit(5000), 0);
    }
}

// Killed outright, update-many leaves no run behind for more than 3 s, and the report's
// temporary file holds the whole line of every board that had ended.
TEST(Batch, KilledBatchLeavesNoRunAndKeepsEndedLines) {
    e2e::TempDir work;
    std::string text;
    for (int i = 0; i < 40; ++i) text += "00 01 02 03 04\n";
    const std::string image = work.WriteFile("image.txt", text);
    Targets targets;
    for (int i = 0; i < 2; ++i) targets.Add({"--status-delay", "400"});
    const std::string report = work.File("r.jsonl");
    e2e::Process p(ManyPath(), Args({"--report", report, image, work.File("none1"), work.File("none2")}, targets.ports()));
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.WaitForOutput(targets.ports()[1] + ": transferring", 30000)) << p.Output();
    const std::vector<pid_t> kids = Children(p.pid());
    ASSERT_EQ(kids.size(), 2u);
    kill(p.pid(), SIGKILL);
    p.Wait(5000);
    const double killed = e2e::NowMs();
    for (pid_t kid : kids)
        while (Alive(kid) && e2e::NowMs() - killed < 5000) e2e::SleepMs(50);
    EXPECT_LT(e2e::NowMs() - killed, 3000.0) << "a run outlived update-many";
    EXPECT_EQ(access(report.c_str(), F_OK), -1);
    const std::vector<std::string> temporary = FilesBeginningWith(work.path(), "r.jsonl.");
    ASSERT_EQ(temporary.size(), 1u);
    const std::string lines = ReadAll(temporary[0]);
    ASSERT_EQ(Lines(lines).size(), 2u) << lines;
    EXPECT_EQ(lines.back(), '\n');
    for (const std::string& line : Lines(lines)) {
        EXPECT_EQ(line.back(), '}') << line;
        EXPECT_EQ(Field(line, "updated"), "false") << line;
        EXPECT_NE(Field(line, "port").find("none"), std::string::npos) << line;
    }
}

// More ports than open files allow: every port is tried, a few at a time, and no log is
// emptied before its run starts.
TEST(Batch, EveryPortTriedUnderTheOpenFileLimit) {
    struct Case {
        std::size_t ports;
        int limit;
        bool logs;
    };
    const Case table[] = {{1100, 1024, false}, {1100, 1024, true}, {100, 64, false}, {100, 64, true}};
    if (!RoomForDescriptors(1100)) GTEST_SKIP() << "the hard limit of open files is too low for the listeners";
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    for (const Case& c : table) {
        SCOPED_TRACE(std::to_string(c.ports) + " ports under ulimit -n " + std::to_string(c.limit) +
                     (c.logs ? " with --logs" : ""));
        const SilentPorts ports(c.ports);
        ASSERT_TRUE(ports.ok(c.ports));
        const std::string name = std::to_string(c.ports) + (c.logs ? "-logs" : "");
        const std::string report = work.File(name + ".jsonl");
        const std::string logs = work.File(name);
        const std::vector<std::string> names = many::LogFileNames(ports.texts);
        std::string command =
            "ulimit -n " + std::to_string(c.limit) + "; exec '" + ManyPath() + "' --timeout 2 --report '" + report + "'";
        if (c.logs) {
            mkdir(logs.c_str(), 0755);
            for (const std::string& log : names) work.WriteFile(name + "/" + log, "an earlier batch\n");
            command += " --logs '" + logs + "'";
        }
        e2e::Process p("/bin/bash", {"-c", command + Words(Args({image}, ports.texts))});
        ASSERT_TRUE(p.ok());
        if (c.logs) {
            // Once the first run has started, the last port's log is still as it was.
            const double start = e2e::NowMs();
            while (ReadAll(logs + "/" + names[0]) == "an earlier batch\n" && e2e::NowMs() - start < 30000) e2e::SleepMs(20);
            EXPECT_EQ(ReadAll(logs + "/" + names.back()), "an earlier batch\n");
        }
        const e2e::RunResult r = p.Wait(100000);
        ASSERT_FALSE(r.timedOut) << r.err;
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // A run holds a descriptor of update-many for its log alone (its output goes into one
        // socket for all): without logs every port goes at once.
        EXPECT_EQ(r.err.find("runs at once at most, as the limit of open files allows") != std::string::npos, c.logs)
            << r.err;
        EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << r.err;
        const std::vector<std::string> lines = Lines(ReadAll(report));
        ASSERT_EQ(lines.size(), c.ports);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Tried: ended by the timeout (or by what update said), never "not started".
            EXPECT_NE(Field(lines[i], "exit_status"), "null") << lines[i];
            EXPECT_EQ(Field(lines[i], "message").find("not started"), std::string::npos) << lines[i];
            if (c.logs) {
                const std::string log = ReadAll(logs + "/" + names[i]);
                EXPECT_EQ(log.find("an earlier batch"), std::string::npos) << names[i];
                // This run's: what update printed, or at least the timeout's line.
                EXPECT_FALSE(log.empty()) << names[i];
            }
        }
    }
}

// The report's folder removed during the batch: the message names a file that exists and
// holds the whole report.
TEST(Batch, ReportFolderRemovedDuringTheBatch) {
    e2e::TempDir work, here;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    targets.Add({});
    const std::string dir = work.File("reports");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    e2e::Process p(ManyPath(), Args({"--report", dir + "/r.jsonl", image, work.File("none")}, targets.ports()),
                   e2e::Process::Stdin::DevNull, here.path());
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.WaitForOutput(": opened", 20000)) << p.Output();
    for (const std::string& f : FilesBeginningWith(dir, "r.jsonl")) unlink(f.c_str());
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    const e2e::RunResult r = p.Wait(60000);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string kept = KeptReport(r.err, here.path());
    ASSERT_NE(kept, "") << r.err;
    const std::vector<std::string> lines = Lines(ReadAll(kept));
    ASSERT_EQ(lines.size(), 2u) << kept;
    EXPECT_EQ(Field(lines[0], "updated"), "false");  // "none"
    EXPECT_EQ(Field(lines[1], "updated"), "true");
}

// A full disk under the report and under the logs: the report is kept elsewhere, a log that
// cannot be written is named, the board's outcome stands, and the batch says 1.
TEST(Batch, FullDiskForTheReportAndTheLogs) {
    e2e::TempDir work, here;
    const std::string full = work.File("full");
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};
    std::string filler(60 * 1024, 'x');
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    targets.Add({});
    mkdir((full + "/logs").c_str(), 0755);
    {
        std::ofstream fill(full + "/filler", std::ios::binary);
        fill << filler << filler;  // as much as fits
    }
    const e2e::RunResult r = e2e::Run(ManyPath(), Args({"--report", full + "/r.jsonl", "--logs", full + "/logs", image},
                                                       targets.ports()),
                                      {std::nullopt, 60000, here.path()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(targets.ports()[0] + ": updated"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("update-many: the log of " + targets.ports()[0] + " is incomplete: "), std::string::npos) << r.err;
    const std::string kept = KeptReport(r.err, here.path());
    ASSERT_NE(kept, "") << r.err;
    const std::string line = ReadAll(kept);
    EXPECT_EQ(Field(line, "updated"), "true") << kept;
    EXPECT_NE(Field(line, "log_error"), "<missing>") << line;
}

// A FIFO that nobody reads as standard output: the report is in place all the same, and
// SIGTERM ends update-many while its write is blocked.
TEST(Batch, UnreadOutputHoldsNoReport) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    for (int i = 0; i < 8; ++i) targets.Add({});
    const std::string fifo = work.File("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETFD, FD_CLOEXEC);
    fcntl(reader, F_SETPIPE_SZ, 4096);
    const std::string report = work.File("r.jsonl");
    std::vector<std::string> ports = targets.ports();
    // Long port texts, so that the lines fill the pipe soon.
    for (int i = 0; i < 8; ++i) {
        const std::string longer = work.File("port-" + std::string(200, 'a' + i));
        ASSERT_EQ(symlink(ports[i].c_str(), longer.c_str()), 0);
        ports[i] = longer;
    }
    e2e::Process p("/bin/bash", {"-c", "exec '" + ManyPath() + "' --report '" + report + "'" + Words(Args({image}, ports)) +
                                           " >'" + fifo + "'"});
    ASSERT_TRUE(p.ok()) << p.error();
    const double start = e2e::NowMs();
    while (access(report.c_str(), F_OK) != 0 && e2e::NowMs() - start < 60000) e2e::SleepMs(100);
    ASSERT_EQ(access(report.c_str(), F_OK), 0) << "no report while standard output is stalled";
    EXPECT_EQ(Lines(ReadAll(report)).size(), 8u);
    e2e::SleepMs(300);
    EXPECT_TRUE(p.Running());
    kill(p.pid(), SIGTERM);
    const e2e::RunResult r = p.Wait(10000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    close(reader);
}

// One device named twice (a link and its device, two links) is a usage error before any port
// is touched.
TEST(Batch, OneDeviceNamedTwice) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    targets.Add({});
    const std::string link = targets.ports()[0];
    char device[PATH_MAX];
    ASSERT_NE(realpath(link.c_str(), device), nullptr);
    const std::string other = work.File("other-link");
    ASSERT_EQ(symlink(link.c_str(), other.c_str()), 0);
    for (const std::vector<std::string>& ports : {std::vector<std::string>{link, device},
                                                  std::vector<std::string>{link, other}}) {
        const e2e::RunResult r = e2e::Run(ManyPath(), Args({image}, ports));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("port texts '" + ports[0] + "' and '" + ports[1] + "' name the same port"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(targets.sims[0]->Received(), "");
    e2e::HostPort port;
    EXPECT_TRUE(port.Open(link));
}

// On a terminal, four long by-id-like names that differ only near their end stay four rows
// that can be told apart.
TEST(Batch, TableShowsTheEndsOfLongNames) {
    e2e::TempDir work;
    const std::string image = work.WriteFile("image.txt", kImage);
    Targets targets;
    for (int i = 0; i < 4; ++i)
        targets.Add({}, "usb-FTDI_FT232R_USB_UART_A10K" + std::to_string(i) + "QZ9-if00-port0");
    const TerminalRun run = RunOnTerminal(Args({image}, targets.ports()));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
    for (int i = 0; i < 4; ++i) {
        const std::string end = "A10K" + std::to_string(i) + "QZ9-if00-port0  ";
        EXPECT_NE(run.out.find(end), std::string::npos) << end << run.out;
    }
}
