#include "many/output_reader.h"

#include <cstring>

namespace many {

namespace {

// Longer segments are none of the texts looked for (a dump is the only long text).
constexpr std::size_t kSegmentLimit = 512;

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool AllDigits(const std::string& s, std::size_t from, std::size_t to) {
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "Transferring.. %c %d%% done." or "Transferring.. 100%% done.  ": the percentage, or -1.
int ProgressPercent(const std::string& s) {
    static const char kPrefix[] = "Transferring.. ";
    if (!StartsWith(s, kPrefix)) return -1;
    std::size_t i = sizeof kPrefix - 1;
    if (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) {
        if (i + 1 >= s.size() || s[i + 1] != ' ') return -1;  // the spinner and its blank
        i += 2;
    }
    const std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits < 3) ++i;
    if (i == digits || s.compare(i, 7, "% done.") != 0) return -1;
    return std::stoi(s.substr(digits, i - digits));
}

// The first byte of a dump: "%02X ".
bool IsDumpStart(const std::string& s) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return s.size() >= 3 && hex(s[0]) && hex(s[1]) && s[2] == ' ';
}

enum class Message { None, Success, Failure };

// The closing messages of a run, whole lines without their line ends.
Message ClosingMessage(const std::string& s) {
    if (s == "Target updated successfully.") return Message::Success;
    if (s == "Loader start failed." || s == "Failed: Target is not responding.") return Message::Failure;
    if (StartsWith(s, "Error. Error code ") && EndsWith(s, ".") && AllDigits(s, 18, s.size() - 1))
        return Message::Failure;
    if (StartsWith(s, "Error: ") &&
        (EndsWith(s, " in use or does not exist.") || (StartsWith(s, "Error: File '") && EndsWith(s, "' not found.")) ||
         (StartsWith(s, "Error: Upgrade image exceeds ") && EndsWith(s, " bytes."))))
        return Message::Failure;
    return Message::None;
}

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::Waiting: return "waiting";
    case Phase::Opened: return "opened";
    case Phase::BootReply: return "boot reply";
    case Phase::WaitingForLoader: return "waiting for the loader";
    case Phase::Transferring: return "transferring";
    case Phase::Updated: return "updated";
    case Phase::Failed: return "failed";
    }
    return "?";
}

void OutputReader::Feed(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            EndSegment();
            continue;
        }
        if (segment_.size() < kSegmentLimit) {
            segment_ += c;
        } else {
            segmentCut_ = true;
        }
        // The first byte of the boot reply's dump, at the start of the line after "opened.".
        if (view_.phase == Phase::Opened && segment_.size() == 3 && IsDumpStart(segment_)) view_.phase = Phase::BootReply;
    }
    LookAtPartial();
}

// A progress line has no line end behind it: it counts as soon as it is whole.
void OutputReader::LookAtPartial() {
    if (segmentCut_ || (view_.phase != Phase::WaitingForLoader && view_.phase != Phase::Transferring)) return;
    const int percent = ProgressPercent(segment_);
    if (percent >= 0) {
        view_.phase = Phase::Transferring;
        view_.percent = percent;
    }
}

void OutputReader::EndSegment() {
    const std::string s = segmentCut_ ? std::string() : segment_;
    segment_.clear();
    segmentCut_ = false;
    if (s.empty()) return;
    switch (view_.phase) {
    case Phase::Waiting:
        if (EndsWith(s, " opened.")) {
            view_.phase = Phase::Opened;
            return;
        }
        break;
    case Phase::Opened:
    case Phase::BootReply:
        // The reply is only shown, never read: nothing in it ends the run but the port closing.
        if (EndsWith(s, " closed.")) view_.phase = Phase::WaitingForLoader;
        return;
    case Phase::WaitingForLoader:
    case Phase::Transferring: {
        const int percent = ProgressPercent(s);
        if (percent >= 0) {
            view_.phase = Phase::Transferring;
            view_.percent = percent;
            return;
        }
        break;
    }
    case Phase::Updated:
    case Phase::Failed:
        break;
    }
    switch (ClosingMessage(s)) {
    case Message::None:
        return;
    case Message::Success:
        if (view_.phase != Phase::Transferring) return;  // only after the closing progress line
        view_.success = true;
        view_.phase = Phase::Updated;
        break;
    case Message::Failure:
        view_.phase = Phase::Failed;
        break;
    }
    view_.message = s;
}

RunView ReadOutput(const std::string& output) {
    OutputReader reader;
    reader.Feed(output);
    return reader.view();
}

}  // namespace many
