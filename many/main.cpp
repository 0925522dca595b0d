// update-many: runs the `update` of this build once per port, all at once or N at a time,
// shows how far each run has come, and ends with one line per port, an optional JSON Lines
// report and one exit status for the batch.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "many/batch.h"
#include "many/log_names.h"
#include "many/options.h"
#include "many/report_file.h"
#include "many/report.h"
#include "many/table.h"
#include "many/sha256.h"
#include "many/station.h"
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

// The USB identity of the one port that a "usb:" port text names now, for the report.
void LookUpIdentity(Run* run) {
    const char* text = run->port.c_str();
    if (!UsbIsName(text)) return;
    if (std::strncmp(text, "\\\\.\\", 4) == 0) text += 4;
    UsbPattern pattern{};
    if (!ParseUsbText(text, &pattern)) return;
    std::size_t matches = 0;
    for (const UsbPort& port : ListPorts())
        if (UsbMatches(pattern, port)) {
            run->identity = port;
            ++matches;
        }
    run->hasIdentity = matches == 1;
}

double WallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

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
    // Waits until what is queued is written, or until `giveUp` (asked every tenth of a second)
    // says to stop waiting for a reader that has stalled: false then, and the thread is left
    // blocked in its write (the program must end without destroying this).
    bool Drain(const std::function<bool()>& giveUp) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!(queue_.empty() && !busy_)) {
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            if (!(queue_.empty() && !busy_) && giveUp()) return false;
        }
        return true;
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
            wake_.notify_all();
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
    View(bool terminal, Output* out, const Station* station) : terminal_(terminal), out_(out), station_(station) {}

    bool terminal() const { return terminal_; }

    void Show(std::vector<Run>& runs, bool force, bool over = false) {
        if (!terminal_) {
            endShown_.resize(runs.size(), false);
            quarters_.resize(runs.size(), 0);
            for (std::size_t i = 0; i < runs.size(); ++i) {
                Run& run = runs[i];
                for (const PhaseChange& change : run.reader.TakeChanges())
                    if (change.phase != Phase::Updated && change.phase != Phase::Failed) out_->Put(PhaseLine(run, change));
                // A log of a pipe (a CI job) shows the transfer going on too.
                out_->Put(QuarterLines(run, &quarters_[i]));
                if ((run.ended || !run.startError.empty()) && !endShown_[i]) {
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
        out_->Put(DrawTable(station_ != nullptr ? station_->Table(runs, now, width - 1, height, over)
                                                : TableLines(runs, now, width - 1, height, over),
                            &rows_));
    }

private:
    bool terminal_;
    Output* out_;
    const Station* station_;
    double drawn_ = 0;
    int rows_ = 0;
    std::vector<bool> endShown_;
    std::vector<int> quarters_;
};

// What `update` makes of the image: the same loading, the same refusals.
struct ImageReport {
    std::string refusal;       // update's message without its line ends, "" when it would send
    std::uint32_t length = 0;
    std::size_t records = 0;
    std::string sha256;        // of the bytes update sends
    long stoppedAt = -1;       // where the loading stopped before the end of the file, or -1
};

ImageReport CheckImageFile(const std::string& path, std::size_t fileSize) {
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

constexpr int kGoOn = -1;  // a step's result when the batch goes on

// Descriptors kept for update-many itself (the report's files, standard streams, a start in
// progress) beside those of the runs.
constexpr std::size_t kDescriptorReserve = 16;
// A run that cannot be started while no other runs is tried this often, a tenth of a second
// apart, before its port is given up as not started.
constexpr int kStartAttempts = 50;
// How long the summary may wait for a stalled standard output once an interrupt has come.
constexpr double kStalledOutputGrace = 1.0;

// One batch, step by step: each step returns kGoOn, or the exit status to end with.
class Batch {
public:
    Batch(const Options& options, const char* argv0) : options_(options), argv0_(argv0) {}

    // The image every board gets: read once, before anything else happens.
    int ReadImage() {
        bool tooLong = false;
        if (!ReadBounded(options_.upgradeFile, kUpgradeFileLimit, &image_, &tooLong))
            return UsageError("cannot open the upgrade file '" + options_.upgradeFile + "' for reading: " +
                              std::strerror(errno));
        if (tooLong) return UsageError("the upgrade file '" + options_.upgradeFile + "' is larger than 16 MiB");
        fileSha256_ = Sha256Hex(image_);
        return kGoOn;
    }

    // The report's place and the port texts, before any port is touched.
    int CheckPlaces() {
        if (options_.report) {
            const std::string& report = *options_.report;
            if (IsDirectory(report)) return UsageError("--report names a directory: " + report);
            if (!IsDirectory(DirectoryOf(report)))
                return UsageError("--report names a file in a missing directory: " + report);
            if (SameFile(report, options_.upgradeFile)) return UsageError("--report names the upgrade file: " + report);
            // Its temporary name begins with the report's name: neither can be a device.
            if (NamesDevice(report)) return UsageError("--report names a device: " + report);
        }
        std::string first, second;
        if (SameDevice(options_.ports, kFirstRelease, DeviceIdentity, &first, &second))
            return UsageError("port texts '" + first + "' and '" + second + "' name the same port " +
                              DevicePathOf(second, kFirstRelease));
        return kGoOn;
    }

    // The private copy that every run reads, and what `update` would make of it; --check
    // ends here.
    int CheckImage() {
        std::string error;
        if (!copy_.Create(image_, &error)) return Fail(error);
        const ImageReport check = CheckImageFile(copy_.path(), image_.size());
        imageSha256_ = check.sha256;
        if (options_.check) {
            if (!check.refusal.empty())
                return Fail("update would refuse '" + options_.upgradeFile + "': " + check.refusal);
            std::printf("%s: %zu record%s, %u bytes, SHA-256 %s\n", options_.upgradeFile.c_str(), check.records,
                        check.records == 1 ? "" : "s", static_cast<unsigned>(check.length), check.sha256.c_str());
            if (check.stoppedAt >= 0)
                std::printf("loading stops at %s (byte %ld); the rest of the file is not read\n",
                            LineAndColumn(image_, static_cast<std::size_t>(check.stoppedAt)).c_str(), check.stoppedAt);
            return std::fflush(stdout) == 0 ? 0 : kExitNotUpdated;
        }
        if (!check.refusal.empty())
            return UsageError("update would refuse '" + options_.upgradeFile + "': " + check.refusal);
        return kGoOn;
    }

    // Catches the interrupt from here on (the batch then starts no run), and finds `update`.
    int StartRunner() {
        runner_.reset(new Runner);
        update_ = UpdateProgramPath(argv0_);
        std::FILE* f = std::fopen(update_.c_str(), "rb");
        if (f == nullptr) return Fail("cannot find the update program beside update-many: " + update_);
        std::fclose(f);
        if (options_.watch)
            station_.reset(new Station(options_.ports, options_.settle, kFirstRelease, ListPorts,
                                       [](const UsbPort& port) { return PortReady(port.name); },
                                       OpenArrivalMonitor()));
        return kGoOn;
    }

    // One run per port, and the names of their logs (each log is opened when its run starts).
    int PrepareRuns() {
        if (station_ != nullptr) {
            // A station's runs come as boards do (AddRuns).
            std::string error;
            if (options_.logs && !MakeDirectories(*options_.logs, &error)) return Fail(error);
            return kGoOn;
        }
        runs_.resize(options_.ports.size());
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            runs_[i].port = options_.ports[i];
            runs_[i].reader = OutputReader(kFirstRelease);
        }
        logs_.assign(runs_.size(), nullptr);
        logged_.assign(runs_.size(), 0);
        if (!options_.logs) return kGoOn;
        std::string error;
        if (!MakeDirectories(*options_.logs, &error)) return Fail(error);
        const std::vector<std::string> names = LogFileNames(options_.ports);
        logPaths_.resize(runs_.size());
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            logPaths_[i] = JoinPath(*options_.logs, names[i]);
            // A log is emptied when it is opened: never the upgrade file or the report.
            if (SameFile(logPaths_[i], options_.upgradeFile) ||
                (options_.report && SameFile(logPaths_[i], *options_.report)))
                return UsageError("the log of '" + runs_[i].port + "' would overwrite " + logPaths_[i]);
        }
        return kGoOn;
    }

    // The report's temporary file beside it, which takes each board's line when its run ends.
    int OpenReport() {
        if (!options_.report) return kGoOn;
        std::string error;
        if (!report_.Open(*options_.report, &error)) return Fail(error);
        return kGoOn;
    }

    // As many runs at once as asked and as the open files allow: a run holds its log with
    // --logs, and its pipe where it has one.
    int ChooseJobs() {
        // A station's runs come as boards do: all at once unless --jobs says otherwise.
        const bool unbounded = station_ != nullptr && options_.jobs == 0;
        const std::size_t asked = station_ != nullptr ? (unbounded ? SIZE_MAX : options_.jobs)
                                                      : std::min(options_.jobs == 0 ? runs_.size() : options_.jobs,
                                                                 runs_.size());
        const std::size_t perRun = (options_.logs ? 1 : 0) + runner_->DescriptorsPerRun();
        const std::size_t free = FreeDescriptors();
        const std::size_t allowed = perRun == 0 ? asked
                                    : free > kDescriptorReserve + perRun ? (free - kDescriptorReserve) / perRun
                                                                         : 1;
        jobs_ = std::min(asked, allowed);
        if (jobs_ < asked && !unbounded)
            std::fprintf(stderr, "update-many: %zu runs at once at most, as the limit of open files allows; "
                                 "the other ports wait their turn\n", jobs_);
        return kGoOn;
    }

    // Every run, at most jobs_ at once, with the live view.
    int RunAll() {
        out_.reset(new Output);
        View view(OutputIsTerminal(), out_.get(), station_.get());
        view.Show(runs_, true);
        while (!Over()) {
            if (station_ != nullptr && !runner_->Interrupted() && !CountReached()) {
                const std::size_t before = runs_.size();
                for (std::string& line : station_->Poll(Now(), &runs_))
                    if (!view.terminal()) out_->Put(std::move(line));
                if (runs_.size() != before) AddRuns();
            }
            StartWaitingRuns();
            if (runner_->Interrupted()) runner_->InterruptAll();
            if (Over()) break;
            EndTimedOutRuns();
            std::vector<RunEnd> ended;
            // A tenth of a second at most, so that a redraw held back by the view comes soon.
            runner_->Wait(
                100, [&](std::size_t i, const char* data, std::size_t size) { TakeOutput(i, data, size); }, &ended);
            for (const RunEnd& end : ended) EndRun(end);
            view.Show(runs_, !ended.empty());
            if (station_ != nullptr && !ended.empty() && !view.terminal()) out_->Put(station_->Counts(runs_) + "\n");
        }
        view.Show(runs_, true, true);
        copy_.Remove();
        CloseLogs();
        // A station answers only for the boards whose run started.
        if (station_ != nullptr)
            runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [](const Run& run) { return !run.started; }),
                        runs_.end());
        return kGoOn;
    }

    // The whole report in place (or wherever it could be written) before the summary, which a
    // stalled standard output may hold up.
    int WriteReport() {
        if (!options_.report) {
            runner_->Reported();
            return kGoOn;
        }
        const double now = Now();
        std::string text;
        for (const Run& run : runs_) text += ReportLine(run, imageSha256_, fileSha256_, now);
        if (!report_.Finish(text)) failed_ = true;
        runner_->Reported();
        return kGoOn;
    }

    // The summary, and the batch's exit status.
    int ShowSummary() {
        bool allUpdated = true;
        for (const Run& run : runs_) allUpdated = allUpdated && run.updated();
        const int status = allUpdated && !failed_ ? kExitUpdated : kExitNotUpdated;
        out_->Put(Summary(runs_));
        const double since = Now();
        if (!out_->Drain([&] { return runner_->Interrupted() && Now() - since >= kStalledOutputGrace; })) {
            // Nobody reads standard output, and an interrupt has come: the report is in place,
            // the runs have ended; what is left to say cannot be said.
            std::fflush(stderr);
            std::_Exit(kExitNotUpdated);
        }
        out_->Finish();
        return status;
    }

    ~Batch() { CloseLogs(); }

private:
    bool Over() const {
        if (runner_->Running() != 0) return false;
        if (station_ != nullptr) return runner_->Interrupted() || CountReached();
        return next_ == runs_.size() || runner_->Interrupted();
    }

    // A station with --count N: N of its runs have ended.
    bool CountReached() const {
        if (options_.count == 0) return false;
        std::size_t ended = 0;
        for (const Run& run : runs_) ended += run.ended ? 1 : 0;
        return ended >= options_.count;
    }

    // The log names of the runs a station has just added (each log opens when its run starts).
    void AddRuns() {
        logs_.resize(runs_.size(), nullptr);
        logged_.resize(runs_.size(), 0);
        if (!options_.logs) return;
        std::vector<std::string> ports;
        for (const Run& run : runs_) ports.push_back(run.port);
        const std::vector<std::string> names = LogFileNames(ports);
        for (std::size_t i = logPaths_.size(); i < runs_.size(); ++i)
            logPaths_.push_back(JoinPath(*options_.logs, names[i]));
    }

    void StartWaitingRuns() {
        while (!runner_->Interrupted() && !CountReached() && next_ < runs_.size() && runner_->Running() < jobs_) {
            Run& run = runs_[next_];
            std::string error;
            if (!runner_->Start(next_, update_, {copy_.path(), "-COM", run.port}, &error)) {
                // Whatever a run that ends lets go of may be enough: try again then. With none
                // running, try again a few times, then give the port up.
                if (runner_->Running() > 0 || ++startAttempts_ < kStartAttempts) return;
                run.startError = error;
                std::fprintf(stderr, "update-many: %s not started: %s\n", Printable(run.port).c_str(), error.c_str());
                if (station_ != nullptr) station_->Ended(next_, false, Now());
                startAttempts_ = 0;
                ++next_;
                continue;
            }
            startAttempts_ = 0;
            run.started = true;
            run.startSeconds = Now();
            run.startTime = WallClock();
            if (!run.hasIdentity) LookUpIdentity(&run);
            // Opened (and emptied) now, before any of the run's output is read.
            if (options_.logs) {
                run.log = logPaths_[next_];
                logs_[next_] = OpenLogFile(run.log, &error);
                if (logs_[next_] == nullptr) LogFailed(next_, error);
            }
            ++next_;
        }
    }

    void EndTimedOutRuns() {
        if (options_.timeout == 0) return;
        const double now = Now();
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            Run& run = runs_[i];
            if (run.started && !run.ended && run.timedOut == 0 && now - run.startSeconds >= options_.timeout) {
                run.timedOut = options_.timeout;
                runner_->Terminate(i);
                WriteLog(i, "\nupdate-many: timed out after " + std::to_string(options_.timeout) + " s\n");
            }
        }
    }

    void TakeOutput(std::size_t i, const char* data, std::size_t size) {
        runs_[i].reader.Feed(data, size);
        if (logs_[i] == nullptr) return;
        const long long room = kLogLimit - logged_[i];
        const std::size_t keep = static_cast<std::size_t>(std::min<long long>(room, static_cast<long long>(size)));
        logged_[i] += static_cast<long long>(keep);
        WriteLog(i, std::string(data, keep));
        if (keep < size) {
            WriteLog(i, "\nupdate-many: this log stops here, at 64 MiB; the run went on\n");
            CloseLog(i);
        }
    }

    void EndRun(const RunEnd& end) {
        Run& run = runs_[end.run];
        run.ended = true;
        run.exited = end.exited;
        run.exitStatus = end.status;
        run.endSeconds = Now();
        run.endTime = WallClock();
        CloseLog(end.run);
        if (station_ != nullptr) station_->Ended(end.run, run.updated(), run.endSeconds);
        if (options_.report) report_.Add(ReportLine(run, imageSha256_, fileSha256_, run.endSeconds));
    }

    // Writes to the run's log, and flushes it; a failure is said once and ends the log.
    void WriteLog(std::size_t i, const std::string& text) {
        std::FILE* log = logs_[i];
        if (log == nullptr) return;
        if (std::fwrite(text.data(), 1, text.size(), log) != text.size() || std::fflush(log) != 0)
            LogFailed(i, "cannot write " + runs_[i].log + ": " + std::strerror(errno));
    }

    void CloseLog(std::size_t i) {
        std::FILE* log = logs_[i];
        if (log == nullptr) return;
        logs_[i] = nullptr;
        if (std::fclose(log) != 0) LogFailed(i, "cannot write " + runs_[i].log + ": " + std::strerror(errno));
    }

    // The board's own outcome stays as it is; its report line and the exit status tell.
    void LogFailed(std::size_t i, const std::string& error) {
        if (logs_[i] != nullptr) {
            std::fclose(logs_[i]);
            logs_[i] = nullptr;
        }
        Run& run = runs_[i];
        if (!run.logError.empty()) return;
        run.logError = error;
        failed_ = true;
        std::fprintf(stderr, "update-many: the log of %s is incomplete: %s\n", Printable(run.port).c_str(),
                     Printable(error).c_str());
    }

    void CloseLogs() {
        for (std::size_t i = 0; i < logs_.size(); ++i) CloseLog(i);
    }

    const Options& options_;
    const char* argv0_;
    std::string image_;
    std::string fileSha256_;   // of the upgrade file
    std::string imageSha256_;  // of the bytes that `update` sends
    PrivateCopy copy_;         // the bytes that every run reads, whatever happens to the file meanwhile
    std::unique_ptr<Runner> runner_;
    std::unique_ptr<Station> station_;  // --watch
    std::string update_;       // the update program
    std::vector<Run> runs_;
    std::vector<std::string> logPaths_;
    std::vector<std::FILE*> logs_;
    std::vector<long long> logged_;
    ReportFile report_;
    std::size_t jobs_ = 1;
    std::size_t next_ = 0;     // the next run to start
    int startAttempts_ = 0;    // of the next run, while nothing runs
    bool failed_ = false;      // a log or the report could not be written
    std::unique_ptr<Output> out_;
};

int PrintAndFlush(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : kExitNotUpdated;
}

int Main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseCommandLine(args, &options, &error)) return UsageError(error);
    if (options.help) return PrintAndFlush(kUsage);
    if (options.version) return PrintAndFlush(std::string("update-many ") + UPDATE_VERSION + "\n");

    Batch batch(options, argc > 0 ? argv[0] : nullptr);
    using Step = int (Batch::*)();
    for (Step step : {&Batch::ReadImage, &Batch::CheckPlaces, &Batch::CheckImage, &Batch::StartRunner,
                      &Batch::PrepareRuns, &Batch::OpenReport, &Batch::ChooseJobs, &Batch::RunAll,
                      &Batch::WriteReport, &Batch::ShowSummary}) {
        const int status = (batch.*step)();
        if (status != kGoOn) return status;
    }
    return kExitUpdated;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
