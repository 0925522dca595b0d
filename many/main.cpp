// update-many: runs the `update` of this build once per port, all at once or N at a time,
// shows how far each run has come, and ends with one line per port, an optional JSON Lines
// report and one exit status for the batch.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "many/batch.h"
#include "many/sha256.h"
#include "many/system.h"

namespace {

using namespace many;

constexpr int kExitUpdated = 0;
constexpr int kExitNotUpdated = 1;
constexpr int kExitUsage = 2;

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int UsageError(const std::string& what) {
    std::fprintf(stderr, "update-many: %s\n%s", what.c_str(), kUsage);
    return kExitUsage;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "update-many: %s\n", what.c_str());
    return kExitUsage;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->append(chunk, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

void WriteOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The live view: a table redrawn in place on a terminal, plain lines otherwise.
class View {
public:
    explicit View(bool terminal) : terminal_(terminal) {}

    void Show(std::vector<Run>& runs, std::vector<Phase>& shown, bool force) {
        if (!terminal_) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const Phase phase = runs[i].phase();
                if (phase != shown[i]) {
                    shown[i] = phase;
                    WriteOut(PhaseLine(runs[i]));
                }
            }
            return;
        }
        const double now = Now();
        if (!force && now - drawn_ < 0.1) return;
        drawn_ = now;
        int width = 80, height = 24;
        TerminalSize(&width, &height);
        const std::vector<std::string> lines = TableLines(runs, now, width - 1, height);
        std::string text;
        if (rows_ > 0) text += "\x1b[" + std::to_string(rows_) + "A";
        for (const std::string& line : lines) text += "\r\x1b[2K" + line;
        for (int extra = static_cast<int>(lines.size()); extra < rows_; ++extra) text += "\r\x1b[2K\n";
        rows_ = std::max(rows_, static_cast<int>(lines.size()));
        WriteOut(text);
    }

private:
    bool terminal_;
    double drawn_ = 0;
    int rows_ = 0;
};

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseCommandLine(args, &options, &error)) return UsageError(error);

    // The image every board gets: read once, before anything else happens.
    std::string image;
    if (!ReadWhole(options.upgradeFile, &image))
        return UsageError("cannot open the upgrade file '" + options.upgradeFile + "' for reading: " +
                          std::strerror(errno));
    const std::string sha256 = Sha256Hex(image);

    Runner runner;  // catches the interrupt from here on: the batch then starts no run
    const std::string update = UpdateProgramPath(argc > 0 ? argv[0] : nullptr);
    if (std::FILE* f = std::fopen(update.c_str(), "rb")) {
        std::fclose(f);
    } else {
        return Fail("cannot find the update program beside update-many: " + update);
    }
    std::vector<Run> runs(options.ports.size());
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i].port = options.ports[i];
    if (options.logs) {
        if (!MakeDirectories(*options.logs, &error)) return Fail(error);
        const std::vector<std::string> names = LogFileNames(options.ports);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            runs[i].log = *options.logs + "/" + names[i];
            std::FILE* f = std::fopen(runs[i].log.c_str(), "wb");
            if (f == nullptr) return Fail("cannot create " + runs[i].log + ": " + std::strerror(errno));
            std::fclose(f);
        }
    }
    std::string reportTemp;
    if (options.report) {
        reportTemp = *options.report + "." + ProcessTag() + ".tmp";
        std::FILE* f = std::fopen(reportTemp.c_str(), "wb");
        if (f == nullptr) return Fail("cannot write the report next to " + *options.report + ": " + std::strerror(errno));
        std::fclose(f);
    }

    PrivateCopy copy;
    if (!copy.Create(image, &error)) {
        if (!reportTemp.empty()) std::remove(reportTemp.c_str());
        return Fail(error);
    }
    const std::size_t jobs = options.jobs == 0 ? runs.size() : options.jobs;

    View view(OutputIsTerminal());
    std::vector<Phase> shown(runs.size(), Phase::Waiting);
    std::vector<std::FILE*> logs(runs.size(), nullptr);
    std::size_t next = 0;
    bool forwarded = false;
    view.Show(runs, shown, true);
    for (;;) {
        while (!runner.Interrupted() && next < runs.size() && runner.Running() < jobs) {
            Run& run = runs[next];
            if (!run.log.empty()) logs[next] = std::fopen(run.log.c_str(), "ab");
            run.started = true;
            run.startSeconds = Now();
            if (!runner.Start(next, update, {copy.path(), "-COM", run.port}, &error)) {
                run.startError = error;
                if (logs[next] != nullptr) {
                    std::fprintf(logs[next], "update-many: %s\n", error.c_str());
                    std::fclose(logs[next]);
                    logs[next] = nullptr;
                }
                run.ended = true;
                run.exited = true;
                run.exitStatus = 127;
                run.endSeconds = run.startSeconds;
            }
            ++next;
        }
        if (runner.Interrupted() && !forwarded) {
            runner.InterruptAll();
            forwarded = true;
        }
        if (runner.Running() == 0 && (next == runs.size() || runner.Interrupted())) break;
        std::vector<RunEnd> ended;
        // A tenth of a second at most, so that a redraw held back by the view comes soon.
        runner.Wait(
            100,
            [&](std::size_t i, const char* data, std::size_t size) {
                runs[i].reader.Feed(data, size);
                if (logs[i] != nullptr) {
                    std::fwrite(data, 1, size, logs[i]);
                    std::fflush(logs[i]);
                }
            },
            &ended);
        for (const RunEnd& end : ended) {
            Run& run = runs[end.run];
            run.ended = true;
            run.exited = end.exited;
            run.exitStatus = end.status;
            run.endSeconds = Now();
            if (logs[end.run] != nullptr) {
                std::fclose(logs[end.run]);
                logs[end.run] = nullptr;
            }
        }
        view.Show(runs, shown, !ended.empty());
    }
    view.Show(runs, shown, true);
    copy.Remove();

    WriteOut(Summary(runs));
    bool allUpdated = true;
    for (const Run& run : runs) allUpdated = allUpdated && run.updated();

    if (options.report) {
        const double now = Now();
        std::string text;
        for (const Run& run : runs) text += ReportLine(run, sha256, now);
        std::FILE* f = std::fopen(reportTemp.c_str(), "wb");
        bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f != nullptr && std::fclose(f) != 0) ok = false;
        if (!ok || !RenameOver(reportTemp, *options.report, &error)) {
            std::fprintf(stderr, "update-many: cannot write the report %s%s%s\n", options.report->c_str(),
                         ok ? ": " : "", ok ? error.c_str() : "");
            std::remove(reportTemp.c_str());
            return kExitNotUpdated;
        }
    }
    return allUpdated ? kExitUpdated : kExitNotUpdated;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
