// update-many: runs the `update` of this build once per port, all at once or N at a time,
// shows how far each run has come, and ends with one line per port, an optional JSON Lines
// report and one exit status for the batch.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "many/batch.h"
#include "many/sha256.h"
#include "many/system.h"
#include "updater/upgrade_image.h"
#include "updater/version.h"

namespace {

using namespace many;

#ifdef MANY_FIRST_RELEASE
constexpr bool kFirstRelease = true;
#else
constexpr bool kFirstRelease = false;
#endif

constexpr int kExitUpdated = 0;
constexpr int kExitNotUpdated = 1;
constexpr int kExitUsage = 2;

// An upgrade file is a text of byte values: far more than the 128 KiB image is a mistake.
constexpr std::size_t kUpgradeFileLimit = 16u << 20;
// A log stops growing here, with one last line that says so.
constexpr long long kLogLimit = 64ll << 20;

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

// The whole file, at most `limit` bytes; `*tooLong` when it holds more.
bool ReadBounded(const std::string& path, std::size_t limit, std::string* bytes, bool* tooLong) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char chunk[65536];
    std::size_t n;
    *tooLong = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (bytes->size() + n > limit) {
            *tooLong = true;
            break;
        }
        bytes->append(chunk, n);
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Standard output written by a thread of its own: a reader of the pipe that stalls holds up
// neither the runs nor the interrupt, and every line is written whole. Once standard output is
// broken, what follows is dropped; the batch goes on.
class Output {
public:
    Output() : thread_([this] { Loop(); }) {}
    ~Output() { Finish(); }

    void Put(std::string text) {
        if (text.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(text));
        wake_.notify_all();
    }
    // Nothing is waiting to be written.
    bool Idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty() && !busy_;
    }
    // Writes what is queued, then ends the thread.
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_) return;
            done_ = true;
            wake_.notify_all();
        }
        thread_.join();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::string text = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            if (!broken_ && !WriteOutput(text.data(), text.size())) broken_ = true;
            lock.lock();
            busy_ = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    bool done_ = false;
    bool broken_ = false;
    std::thread thread_;
};

// The live view: a table redrawn in place on a terminal, plain lines otherwise.
class View {
public:
    View(bool terminal, Output* out) : terminal_(terminal), out_(out) {}

    void Show(std::vector<Run>& runs, bool force, bool over = false) {
        if (!terminal_) {
            endShown_.resize(runs.size(), false);
            for (std::size_t i = 0; i < runs.size(); ++i) {
                Run& run = runs[i];
                for (const PhaseChange& change : run.reader.TakeChanges())
                    if (change.phase != Phase::Updated && change.phase != Phase::Failed) out_->Put(PhaseLine(run, change));
                if (run.ended && !endShown_[i]) {
                    endShown_[i] = true;
                    out_->Put(PhaseLine(run));
                }
            }
            return;
        }
        for (Run& run : runs) run.reader.TakeChanges();
        const double now = Now();
        if (!force && now - drawn_ < 0.1) return;
        if (!force && !out_->Idle()) return;  // a slow terminal: skip frames, not lines
        drawn_ = now;
        int width = 80, height = 24;
        TerminalSize(&width, &height);
        out_->Put(DrawTable(TableLines(runs, now, width - 1, height, over), &rows_));
    }

private:
    bool terminal_;
    Output* out_;
    double drawn_ = 0;
    int rows_ = 0;
    std::vector<bool> endShown_;
};

// What `update` makes of the image: the same loading, the same refusals.
struct ImageReport {
    std::string refusal;       // update's message without its line ends, "" when it would send
    std::uint32_t length = 0;
    std::size_t records = 0;
    std::string sha256;        // of the bytes update sends
    long stoppedAt = -1;       // where the loading stopped before the end of the file, or -1
};

ImageReport CheckImage(const std::string& path, std::size_t fileSize) {
    ImageReport report;
    static update::ImageBuffer image;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        report.refusal = "cannot read the upgrade file again";
        return report;
    }
    const bool loaded = update::LoadUpgradeImage(f, image, &report.length);
    const long at = std::ftell(f);
    std::fclose(f);
    const update::ImageCheck check =
        loaded ? update::CheckImage(image, report.length) : update::ImageCheck::kExceedsBuffer;
    report.refusal = update::RefusalMessage(check);
    if (check != update::ImageCheck::kSendable) return report;
    for (std::uint32_t offset = 0; offset < report.length; offset += update::RecordLength(image[offset])) ++report.records;
    report.sha256 = Sha256Hex(std::string(reinterpret_cast<const char*>(image), report.length));
    if (at >= 0 && static_cast<std::size_t>(at) < fileSize) report.stoppedAt = at;
    return report;
}

// "line L, column C" of a byte offset, both counted from 1.
std::string LineAndColumn(const std::string& bytes, std::size_t offset) {
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < offset && i < bytes.size(); ++i)
        if (bytes[i] == '\n') {
            ++line;
            start = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - start + 1);
}

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseCommandLine(args, &options, &error)) return UsageError(error);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : kExitNotUpdated;
    }
    if (options.version) {
        std::printf("update-many %s\n", UPDATE_VERSION);
        return std::fflush(stdout) == 0 ? 0 : kExitNotUpdated;
    }

    // The image every board gets: read once, before anything else happens.
    std::string image;
    bool tooLong = false;
    if (!ReadBounded(options.upgradeFile, kUpgradeFileLimit, &image, &tooLong))
        return UsageError("cannot open the upgrade file '" + options.upgradeFile + "' for reading: " +
                          std::strerror(errno));
    if (tooLong)
        return UsageError("the upgrade file '" + options.upgradeFile + "' is larger than 16 MiB");
    const std::string sha256 = Sha256Hex(image);

    // The report's place, before any port is touched.
    if (options.report) {
        const std::string& report = *options.report;
        if (IsDirectory(report)) return UsageError("--report names a directory: " + report);
        if (!IsDirectory(DirectoryOf(report)))
            return UsageError("--report names a file in a missing directory: " + report);
        if (SameFile(report, options.upgradeFile)) return UsageError("--report names the upgrade file: " + report);
        // Its temporary name begins with the report's name: neither can be a device.
        if (NamesDevice(report)) return UsageError("--report names a device: " + report);
    }
#ifdef _WIN32
    std::string first, second;
    if (SameDevice(options.ports, kFirstRelease, &first, &second))
        return UsageError("port texts '" + first + "' and '" + second + "' name the same port " +
                          DevicePathOf(second, kFirstRelease));
#endif

    PrivateCopy copy;  // the bytes that every run reads, whatever happens to the file meanwhile
    if (!copy.Create(image, &error)) return Fail(error);
    const ImageReport check = CheckImage(copy.path(), image.size());
    if (options.check) {
        if (!check.refusal.empty()) return Fail("update would refuse '" + options.upgradeFile + "': " + check.refusal);
        std::printf("%s: %zu record%s, %u bytes, SHA-256 %s\n", options.upgradeFile.c_str(), check.records,
                    check.records == 1 ? "" : "s", static_cast<unsigned>(check.length), check.sha256.c_str());
        if (check.stoppedAt >= 0)
            std::printf("loading stops at %s (byte %ld); the rest of the file is not read\n",
                        LineAndColumn(image, static_cast<std::size_t>(check.stoppedAt)).c_str(), check.stoppedAt);
        return std::fflush(stdout) == 0 ? 0 : kExitNotUpdated;
    }
    if (!check.refusal.empty())
        return UsageError("update would refuse '" + options.upgradeFile + "': " + check.refusal);

    Runner runner;  // catches the interrupt from here on: the batch then starts no run
    const std::string update = UpdateProgramPath(argc > 0 ? argv[0] : nullptr);
    if (std::FILE* f = std::fopen(update.c_str(), "rb")) {
        std::fclose(f);
    } else {
        return Fail("cannot find the update program beside update-many: " + update);
    }
    std::vector<Run> runs(options.ports.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].port = options.ports[i];
        runs[i].reader = OutputReader(kFirstRelease);
    }
    std::vector<std::FILE*> logs(runs.size(), nullptr);
    std::vector<long long> logged(runs.size(), 0);
    auto closeLogs = [&]() {
        for (std::FILE*& f : logs)
            if (f != nullptr) {
                std::fclose(f);
                f = nullptr;
            }
    };
    if (options.logs) {
        if (!MakeDirectories(*options.logs, &error)) return Fail(error);
        const std::vector<std::string> names = LogFileNames(options.ports);
        for (std::size_t i = 0; i < runs.size(); ++i) {
            runs[i].log = JoinPath(*options.logs, names[i]);
            // A log is emptied when it is opened: never the upgrade file or the report.
            if (SameFile(runs[i].log, options.upgradeFile) || (options.report && SameFile(runs[i].log, *options.report)))
                return UsageError("the log of '" + runs[i].port + "' would overwrite " + runs[i].log);
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            logs[i] = OpenLogFile(runs[i].log, &error);
            if (logs[i] == nullptr) {
                closeLogs();
                return Fail(error);
            }
        }
    }
    std::string reportTemp;
    std::FILE* reportFile = nullptr;
    if (options.report) {
        reportFile = CreateExclusiveBeside(*options.report, &reportTemp, &error);
        if (reportFile == nullptr) {
            closeLogs();
            return Fail(error);
        }
    }
    const std::size_t jobs = options.jobs == 0 ? runs.size() : options.jobs;

    Output out;
    View view(OutputIsTerminal(), &out);
    std::size_t next = 0;
    bool forwarded = false;
    view.Show(runs, true);
    for (;;) {
        while (!runner.Interrupted() && next < runs.size() && runner.Running() < jobs) {
            Run& run = runs[next];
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
        if (options.timeout != 0) {
            const double now = Now();
            for (std::size_t i = 0; i < runs.size(); ++i) {
                Run& run = runs[i];
                if (run.started && !run.ended && run.timedOut == 0 && now - run.startSeconds >= options.timeout) {
                    run.timedOut = options.timeout;
                    runner.Terminate(i);
                    if (logs[i] != nullptr)
                        std::fprintf(logs[i], "\nupdate-many: timed out after %u s\n", options.timeout);
                }
            }
        }
        std::vector<RunEnd> ended;
        // A tenth of a second at most, so that a redraw held back by the view comes soon.
        runner.Wait(
            100,
            [&](std::size_t i, const char* data, std::size_t size) {
                runs[i].reader.Feed(data, size);
                std::FILE* log = logs[i];
                if (log == nullptr) return;
                const long long room = kLogLimit - logged[i];
                const std::size_t keep = static_cast<std::size_t>(std::min<long long>(room, static_cast<long long>(size)));
                std::fwrite(data, 1, keep, log);
                logged[i] += static_cast<long long>(keep);
                if (keep < size) {
                    std::fputs("\nupdate-many: this log stops here, at 64 MiB; the run went on\n", log);
                    std::fclose(log);
                    logs[i] = nullptr;
                    return;
                }
                std::fflush(log);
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
        view.Show(runs, !ended.empty());
    }
    view.Show(runs, true, true);
    copy.Remove();
    closeLogs();
    // A port that never started has no log.
    for (const Run& run : runs)
        if (!run.started && !run.log.empty()) std::remove(run.log.c_str());

    out.Put(Summary(runs));
    out.Finish();
    bool allUpdated = true;
    for (const Run& run : runs) allUpdated = allUpdated && run.updated();

    if (reportFile != nullptr) {
        const double now = Now();
        std::string text;
        for (Run& run : runs) {
            if (!run.started) run.log.clear();
            text += ReportLine(run, sha256, now);
        }
        bool ok = std::fwrite(text.data(), 1, text.size(), reportFile) == text.size();
        if (std::fflush(reportFile) != 0) ok = false;
        if (std::fclose(reportFile) != 0) ok = false;
        if (!ok) {
            std::fprintf(stderr, "update-many: cannot write the report %s: %s\n", reportTemp.c_str(), std::strerror(errno));
            return kExitNotUpdated;
        }
        if (!RenameOver(reportTemp, *options.report, &error)) {
            // The finished report stays where it is, under its temporary name.
            std::fprintf(stderr, "update-many: %s; the report is kept as %s\n", error.c_str(), reportTemp.c_str());
            return kExitNotUpdated;
        }
    }
    return allUpdated ? kExitUpdated : kExitNotUpdated;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
