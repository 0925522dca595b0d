/*
 * Follows the text that one run of `update` prints, as it arrives in pieces of any size, and turns
 * it into a phase, a percentage and a closing message. Feed appends to pending_ and calls Step
 * until it returns false; pos_ marks how much of the text is used up. Step either matches the
 * fixed text in expect_, after which AfterExpect picks what comes next, or reads by stage: banner,
 * port line, boot reply dump, dots, greeting dump, closing texts. Close ends the reading with a
 * result, Stop with the output marked as unrecognised.
 */
#include "many/output_reader.h"

#include <cstring>

namespace many {

namespace {

// Longer port lines are none of `update`'s (a device path holds at most a few hundred bytes).
constexpr std::size_t kPortLineLimit = 4096;
// The byte that reaches this count is still stored, at index 1024, so capture_ must hold at least
// 1025 bytes.
constexpr int kBootReplyLimit = 1025;  // the current build ends the run at this byte
constexpr int kGreetingArea = 256;     // captures that wrap keep their byte i at i mod 256

// Upper case only: a pair such as "3f" is no dump value and ends the dump.
bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// Needs a character that Hex accepts: 'F' gives 'F' - 'A' + 10 = 15.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The texts that may follow an accepted greeting. In a pattern, 'c' after '%' stands for a
// spinner character, 'd' for decimal digits; every other byte stands for itself.
enum class Closing { Progress, Final, Success, Failure };
struct ClosingText {
    const char* pattern;
    Closing kind;
    // The most digits that %d takes. With 3, "1234%" does not match, because the fourth digit
    // meets the '%' that the pattern wants next.
    int maxDigits;
};
const ClosingText kClosingTexts[] = {
    {"\r                          \rTransferring.. %c %d% done.", Closing::Progress, 3},
    {"\r                        \nTransferring.. %c %d% done.", Closing::Progress, 3},  // first release
    {"\rTransferring.. 100% done.  \n", Closing::Final, 0},
    {"Target updated successfully.\n", Closing::Success, 0},
    {"\nFailed: Target is not responding.\n", Closing::Failure, 0},
    {"\nError. Error code %d.\n", Closing::Failure, 3},
    {"\nError: Upgrade image exceeds %d bytes.\n", Closing::Failure, 10},
    {"\nError: Upgrade image is empty.\n", Closing::Failure, 0},
    {"\nError: Upgrade image ends inside a record.\n", Closing::Failure, 0},
};

// The message as shown: without the line ends around it.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    std::size_t from = 0;
    while (from < s.size() && (s[from] == '\n' || s[from] == '\r')) ++from;
    return s.substr(from);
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

OutputReader::OutputReader(bool firstRelease) : firstRelease_(firstRelease) {}

// The swap leaves changes_ empty, so each change is handed out once.
std::vector<PhaseChange> OutputReader::TakeChanges() {
    std::vector<PhaseChange> out;
    out.swap(changes_);
    return out;
}

// Staying in a phase queues nothing: progress from 10% to 11% alters the view but adds no change.
// A caller sets view_.percent first if the queued change is to carry it.
void OutputReader::Enter(Phase phase) {
    if (view_.phase == phase) return;
    view_.phase = phase;
    changes_.push_back({phase, view_.percent});
}

// After a failure the percentage stays where the transfer had come to; only success sets it to
// 100, and does so before Enter copies it.
void OutputReader::Close(const std::string& message, bool success) {
    view_.message = message;
    view_.success = success;
    if (success) view_.percent = 100;
    Enter(success ? Phase::Updated : Phase::Failed);
    stage_ = Stage::Done;
}

// The phase stays at the last one recognised and no change is queued; unrecognised alone tells
// that the reading was given up.
void OutputReader::Stop() {
    view_.unrecognised = true;
    stage_ = Stage::Stopped;
}

void OutputReader::Feed(const char* bytes, std::size_t count) {
    if (stage_ == Stage::Done || stage_ == Stage::Stopped) return;  // the pause prompt, or nothing known
    pending_.append(bytes, count);
    while (Step()) {
    }
    // What is left is an unfinished text. It stays for the next Feed, and since it now begins at
    // index 0, pos_ must go back with it.
    pending_.erase(0, pos_);
    pos_ = 0;
    if (stage_ == Stage::Done || stage_ == Stage::Stopped) pending_.clear();
}

// Whether the bytes from pos_ on begin with `text` (Full, `used` bytes of them), could still
// do so (Partial), or cannot (No). A CR that stands before a line feed is taken as part of it.
OutputReader::Match OutputReader::MatchAt(const std::string& text, std::size_t* used) const {
    // p moves apart from t, because one line feed in the text may use up two bytes: "\n" against
    // "\r\n" gives 2 in `used`.
    std::size_t p = pos_;
    for (std::size_t t = 0; t < text.size(); ++t) {
        if (p == pending_.size()) return Match::Partial;
        if (pending_[p] == text[t]) {
            ++p;
            continue;
        }
        if (text[t] == '\n' && pending_[p] == '\r') {
            // The line feed may come with the next Feed. Answering No here would stop the reading
            // whenever a piece ends between CR and LF.
            if (p + 1 == pending_.size()) return Match::Partial;
            if (pending_[p + 1] == '\n') {
                p += 2;
                continue;
            }
        }
        return Match::No;
    }
    *used = p - pos_;
    return Match::Full;
}

// False while the text is still incomplete; a text that cannot come stops the reading.
bool OutputReader::Expect(const std::string& text, Then then) {
    std::size_t used = 0;
    switch (MatchAt(text, &used)) {
    case Match::Partial:
        return false;
    case Match::No:
        Stop();
        return false;
    case Match::Full:
        break;
    }
    pos_ += used;
    // Cleared before AfterExpect, which may set the next expected text. Step passes expect_ itself
    // as `text`, so `text` is empty from here on and the match has to be used up first.
    expect_.clear();
    AfterExpect(then);
    return true;
}

// Builds the line that should follow a dump, the count and then the captured bytes up to the first
// zero: 3 bytes "AB+" give "3: AB+". `limit` ends the loop when the capture holds no zero.
std::string OutputReader::Summary(int count, std::size_t limit) const {
    std::string text = std::to_string(count) + ": ";
    for (std::size_t i = 0; i < limit && capture_[i] != 0; ++i) text += static_cast<char>(capture_[i]);
    return text;
}

void OutputReader::AfterExpect(Then then) {
    switch (then) {
    case Then::BannerDone:
        stage_ = Stage::PortLine;
        break;
    case Then::BootSummaryDone:
        expect_ = label_ + " closed.\n";
        then_ = Then::ClosedDone;
        break;
    case Then::ClosedDone:
        Enter(Phase::WaitingForLoader);
        stage_ = Stage::Dots;
        break;
    case Then::GreetingSummaryDone: {
        // Never 0 here, as Step expects the failure text at once for such a count. The last byte
        // received sits at g - 1: after 258 bytes g is 2, and capture_[1] holds the last one.
        const int g = count_ % kGreetingArea;
        if (capture_[g - 1] != '+') {
            expect_ = "\nLoader start failed.\n";
            then_ = Then::LoaderFailed;
        } else {
            stage_ = Stage::Closing;
        }
        break;
    }
    case Then::LoaderFailed:
        Close("Loader start failed.", false);
        break;
    }
}

// One "XX " of a dump. False while fewer than three bytes are there; `ended` when the bytes
// are no dump value.
bool OutputReader::DumpByte(std::uint8_t* byte, bool* ended) {
    if (pending_.size() - pos_ < 3) return false;
    const char* s = pending_.data() + pos_;
    if (!(Hex(s[0]) && Hex(s[1]) && s[2] == ' ')) {
        *ended = true;
        // Nothing is used up: these bytes already belong to the text after the dump, such as "12:
        // ", where a colon stands in place of the space.
        return true;
    }
    *byte = static_cast<std::uint8_t>(HexValue(s[0]) * 16 + HexValue(s[1]));
    pos_ += 3;
    *ended = false;
    return true;
}

// True means that something was settled and another step may follow; false means that more bytes
// are needed or the reading is over. An expected text goes before the stage, which may still be
// that of the dump before it.
bool OutputReader::Step() {
    if (!expect_.empty()) return Expect(expect_, then_);
    switch (stage_) {
    case Stage::BannerLine: {
        // "update v..." and its line end, then one empty line.
        const std::size_t lf = pending_.find('\n', pos_);
        if (lf == std::string::npos) {
            // Without a bound, output that never sends a line feed would pile up in pending_.
            if (pending_.size() - pos_ > kPortLineLimit) Stop();
            return false;
        }
        if (pending_.compare(pos_, 8, "update v") != 0) {
            Stop();
            return false;
        }
        pos_ = lf + 1;
        expect_ = "\n";
        then_ = Then::BannerDone;
        return true;
    }
    case Stage::PortLine: {
        // "%s opened." or a failure before the port; a port name may hold line feeds itself.
        std::size_t from = pos_;
        // Each round tries a longer text, from pos_ to the next line feed, so a name with a line
        // feed inside is still found whole. pos_ moves only on a match; otherwise the next Feed
        // scans from the start again.
        for (;;) {
            const std::size_t lf = pending_.find('\n', from);
            if (lf == std::string::npos) break;
            std::string text = pending_.substr(pos_, lf - pos_);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (EndsWith(text, " opened.") && !StartsWith(text, "Error: ")) {
                label_ = pending_.substr(pos_, lf + 1 - pos_);
                // Cuts at the last " opened.", line end included, so "COM7 opened.\r\n" leaves
                // "COM7". The closing and reopening lines are later matched against this label.
                label_.erase(label_.rfind(" opened."));
                pos_ = lf + 1;
                Enter(Phase::Opened);
                stage_ = Stage::BootDump;
                count_ = 0;
                std::memset(capture_, 0, sizeof capture_);
                return true;
            }
            if ((StartsWith(text, "Error: File '") && EndsWith(text, "' not found.")) ||
                (StartsWith(text, "Error: ") && EndsWith(text, " in use or does not exist."))) {
                pos_ = lf + 1;
                Close(text, false);
                return false;
            }
            if (StartsWith(text, "usage: ")) {
                Stop();
                return false;
            }
            from = lf + 1;
        }
        if (pending_.size() - pos_ > kPortLineLimit) Stop();
        return false;
    }
    case Stage::BootDump:
    case Stage::GreetingDump: {
        std::uint8_t byte = 0;
        bool ended = false;
        if (!DumpByte(&byte, &ended)) return false;
        const bool boot = stage_ == Stage::BootDump;
        if (!ended) {
            // The current build keeps the boot reply in a row; captures of 8-bit count wrap.
            const bool wraps = !boot || firstRelease_;
            // Byte number 300, counted from 0, goes to index 300 in a row, but to 44 in a capture
            // that wraps, over the byte stored there before.
            capture_[wraps ? count_ % kGreetingArea : count_] = byte;
            ++count_;
            if (boot) {
                Enter(Phase::BootReply);
                if (!firstRelease_ && count_ == kBootReplyLimit) stage_ = Stage::Done;  // the run ends without a message
            }
            return true;
        }
        if (boot) {
            // In the first release a reply of 256 bytes counts as 0, so the "closed" line is
            // expected without a summary, just as after no reply at all.
            const int shown = firstRelease_ ? count_ % kGreetingArea : count_;
            if (shown != 0) {
                expect_ = Summary(shown, firstRelease_ ? kGreetingArea : static_cast<std::size_t>(count_));
                then_ = Then::BootSummaryDone;
            } else {
                expect_ = label_ + " closed.\n";
                then_ = Then::ClosedDone;
            }
        } else if (count_ % kGreetingArea == 0) {
            // Covers an empty greeting as well as one whose length is a multiple of 256.
            expect_ = "\nLoader start failed.\n";
            then_ = Then::LoaderFailed;
        } else {
            expect_ = Summary(count_ % kGreetingArea, kGreetingArea);
            then_ = Then::GreetingSummaryDone;
        }
        return true;
    }
    case Stage::Dots: {
        std::size_t used = 0;
        const std::string opened = label_ + " opened.\n";
        const Match m = MatchAt(opened, &used);
        if (m == Match::Full) {
            pos_ += used;
            stage_ = Stage::GreetingDump;
            count_ = 0;
            // Both dumps share the capture, and Summary reads past the count up to a zero byte, so
            // bytes left from the boot reply would spoil the expected text.
            std::memset(capture_, 0, sizeof capture_);
            return true;
        }
        // A label may itself begin with a dot. With "./tty", a lone "." is a partial match and has
        // to wait; in "..", the second dot rules the label out, so the first is taken as a
        // progress dot.
        if (pos_ < pending_.size() && pending_[pos_] == '.' && (m == Match::No || label_.empty() || label_[0] != '.')) {
            ++pos_;
            return true;
        }
        if (m == Match::No) Stop();
        return false;
    }
    case Stage::Closing:
        return StepClosing();
    case Stage::Done:
    case Stage::Stopped:
        return false;
    }
    return false;
}

// Tries every pattern at pos_, because many begin alike: a lone CR leaves all of them open but the
// success line. The first whole match is used; the reading stops only when no pattern can still
// match.
bool OutputReader::StepClosing() {
    if (pos_ == pending_.size()) return false;
    bool partial = false;
    for (const ClosingText& c : kClosingTexts) {
        std::size_t p = pos_;
        int number = -1;
        bool no = false, whole = true;
        for (const char* t = c.pattern; *t != '\0' && whole && !no; ++t) {
            if (p == pending_.size()) {
                whole = false;
                break;
            }
            if (*t == '%' && t[1] == 'c') {
                ++t;
                // strchr also finds the terminating zero of its string, so a zero byte needs a
                // test of its own.
                if (std::strchr("-\\|/", pending_[p]) == nullptr || pending_[p] == '\0') no = true;
                ++p;
            } else if (*t == '%' && t[1] == 'd') {
                ++t;
                std::size_t digits = 0;
                number = 0;
                while (p < pending_.size() && pending_[p] >= '0' && pending_[p] <= '9' &&
                       digits < static_cast<std::size_t>(c.maxDigits)) {
                    number = number * 10 + (pending_[p] - '0');
                    ++p;
                    ++digits;
                }
                if (digits == 0 && p < pending_.size()) no = true;
                // More digits may follow in the next piece: "1" at the end of the buffer could
                // become "10".
                if (p == pending_.size()) whole = false;
            } else if (pending_[p] == *t) {
                ++p;
            } else if (*t == '\n' && pending_[p] == '\r') {
                if (p + 1 == pending_.size()) {
                    whole = false;
                } else if (pending_[p + 1] == '\n') {
                    p += 2;
                } else {
                    no = true;
                }
            } else {
                no = true;
            }
        }
        if (no) continue;
        if (!whole) {
            partial = true;
            continue;
        }
        const std::string text = pending_.substr(pos_, p - pos_);
        pos_ = p;
        switch (c.kind) {
        case Closing::Progress:
            finalLine_ = false;
            // Set before Enter, so that the first change to transferring carries this percentage.
            view_.percent = number;
            Enter(Phase::Transferring);
            return true;
        case Closing::Final:
            finalLine_ = true;
            view_.percent = 100;
            Enter(Phase::Transferring);
            return true;
        case Closing::Success:
            // The success text counts only straight after the 100% line; a progress text in
            // between clears finalLine_ again.
            if (!finalLine_) {
                Stop();
                return false;
            }
            Close(Trimmed(text), true);
            return false;
        case Closing::Failure:
            Close(Trimmed(text), false);
            return false;
        }
    }
    if (!partial) Stop();
    return false;
}

// For output that is already complete. If it breaks off inside a text, the view simply shows the
// last phase reached, without a closing message.
RunView ReadOutput(const std::string& output, bool firstRelease) {
    OutputReader reader(firstRelease);
    reader.Feed(output);
    return reader.view();
}

}  // namespace many
