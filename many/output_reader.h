// Reading what one run of `update` prints: its phase, its last percentage and its closing
// message.
//
// `update` prints a fixed sequence of texts: the banner, the port opened, the boot reply dump
// and its summary, the port closed, the reopen dots, the port opened again, the loader greeting
// dump and its summary, the progress lines and one closing message. The reader follows that
// structure byte by byte. A dump is read as "XX " values, and the summary behind it ("<n>: "
// and the text of those same bytes up to the first zero) is expected exactly, so no byte that a
// target sends can pass for a phase or a closing message. Output that leaves the structure
// stops the reading: the run then has no message, which never counts as success.
//
// The output may come in chunks of any size, split anywhere; a CR before a line feed (the
// text mode of Windows) is accepted wherever a line feed is expected.
#ifndef UPDATE_MANY_OUTPUT_READER_H
#define UPDATE_MANY_OUTPUT_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace many {

enum class Phase {
    Waiting,           // not started, or nothing recognised yet
    Opened,            // the port is open, the boot command is out
    BootReply,         // the boot reply is coming in
    WaitingForLoader,  // the port was closed: reopening and the loader greeting
    Transferring,      // records are going out (see percent)
    Updated,           // "Target updated successfully."
    Failed,            // a failure message, or the run ended without success
};

// The word a phase is shown by, e.g. "waiting for the loader".
const char* PhaseName(Phase phase);

struct RunView {
    Phase phase = Phase::Waiting;
    int percent = 0;           // the last percentage shown; 0 before the transfer
    std::string message;       // the closing message, without its line ends; "" if none
    bool success = false;      // "Target updated successfully." closed the run
    bool unrecognised = false; // the output left the structure of `update`'s output
};

struct PhaseChange {
    Phase phase;
    int percent;
};

class OutputReader {
public:
    // The first release counts the boot reply in 8 bits and has no limit on it.
    explicit OutputReader(bool firstRelease = false);

    void Feed(const char* bytes, std::size_t count);
    void Feed(const std::string& bytes) { Feed(bytes.data(), bytes.size()); }
    const RunView& view() const { return view_; }
    // Every phase entered since the last call, in order (several may come in one chunk).
    std::vector<PhaseChange> TakeChanges();

private:
    enum class Stage { BannerLine, PortLine, BootDump, Dots, GreetingDump, Closing, Done, Stopped };
    enum class Then { BannerDone, BootSummaryDone, ClosedDone, GreetingSummaryDone, LoaderFailed };
    enum class Match { Full, Partial, No };

    bool Step();
    Match MatchAt(const std::string& text, std::size_t* used) const;
    bool Expect(const std::string& text, Then then);
    void AfterExpect(Then then);
    bool DumpByte(std::uint8_t* byte, bool* ended);
    bool StepClosing();
    void Enter(Phase phase);
    void Close(const std::string& message, bool success);
    void Stop();
    std::string Summary(int count, std::size_t limit) const;

    bool firstRelease_;
    RunView view_;
    std::vector<PhaseChange> changes_;
    Stage stage_ = Stage::BannerLine;
    std::string pending_;     // bytes not yet consumed, from pos_ on
    std::size_t pos_ = 0;
    std::string label_;       // the port as `update` names it in "%s opened."
    std::string expect_;      // a text that must come next, when not empty
    Then then_ = Then::BannerDone;
    std::uint8_t capture_[1025] = {};  // the capture as `update` keeps it, for its summary
    int count_ = 0;           // bytes of the current capture
    bool finalLine_ = false;  // "Transferring.. 100% done." came last
};

// The whole output at once, for tests and for reading a log afterwards.
RunView ReadOutput(const std::string& output, bool firstRelease = false);

}  // namespace many

#endif
