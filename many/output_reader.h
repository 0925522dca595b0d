// Reading what one run of `update` prints: its phase, its last percentage and its last message.
//
// `update` prints a fixed sequence of texts (the port opened, the boot reply dump, the port
// closed, the reopen dots, the port opened again, the loader greeting dump, the progress lines,
// and one closing message), so its console output alone tells how far a run has come. The
// reader takes the output in chunks of any size, split anywhere, with line feeds or CR LF.
#ifndef UPDATE_MANY_OUTPUT_READER_H
#define UPDATE_MANY_OUTPUT_READER_H

#include <cstddef>
#include <string>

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
    int percent = 0;          // the last percentage shown; 0 before the transfer
    std::string message;      // the last closing message, without its line end; "" if none
    bool success = false;     // "Target updated successfully." was printed
};

class OutputReader {
public:
    void Feed(const char* bytes, std::size_t count);
    void Feed(const std::string& bytes) { Feed(bytes.data(), bytes.size()); }
    const RunView& view() const { return view_; }

private:
    void EndSegment();
    void LookAtPartial();

    RunView view_;
    std::string segment_;  // the text since the last CR or LF (bounded)
    bool segmentCut_ = false;
};

// The whole output at once, for tests and for reading a log afterwards.
RunView ReadOutput(const std::string& output);

}  // namespace many

#endif
