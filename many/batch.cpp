#include "many/batch.h"

#include <cstdio>

namespace many {

// The first cause that applies wins: a start error, then a timeout, then what the reader found in
// the output. May be empty, which Outcome and the PhaseLine functions test for.
std::string Run::Message() const {
    if (!startError.empty()) return startError;
    if (timedOut != 0) return "timed out after " + std::to_string(timedOut) + " s";
    return reader.view().message;
}

Phase Run::phase() const {
    if (!startError.empty()) return Phase::Failed;
    if (!started) return Phase::Waiting;
    if (ended) return updated() ? Phase::Updated : Phase::Failed;
    if (timedOut != 0) return Phase::Failed;
    return reader.view().phase;
}

// Keeps growing with `now` while the run lasts and stays fixed at endSeconds after it; a run that
// never started gives 0.
double Run::Seconds(double now) const {
    if (!started) return 0;
    return (ended ? endSeconds : now) - startSeconds;
}

std::string Outcome(const Run& run) {
    if (run.updated()) return "updated";
    if (!run.startError.empty()) return "failed: not started: " + run.startError;
    if (!run.started) return "failed: not started (the batch was interrupted)";
    if (!run.Message().empty()) return "failed: " + run.Message();
    if (run.reader.view().unrecognised) return "failed: output not recognised (exit status " + std::to_string(run.exitStatus) + ")";
    if (!run.exited) return "failed: ended without a message (signal " + std::to_string(run.exitStatus - 128) + ")";
    return "failed: ended without a message (exit status " + std::to_string(run.exitStatus) + ")";
}

std::string Summary(const std::vector<Run>& runs) {
    std::string out;
    std::size_t updated = 0;
    for (const Run& run : runs) {
        out += Printable(run.port) + ": " + Printable(Outcome(run)) + "\n";
        if (run.updated()) ++updated;
    }
    out += std::to_string(updated) + " of " + std::to_string(runs.size()) + " targets updated.\n";
    return out;
}

std::string Printable(const std::string& text) {
    std::string out;
    auto escape = [&out](unsigned char c) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
        out += buffer;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = Utf8Length(text, i);
        // U+0080..U+009F (C2 80..C2 9F) are control characters too.
        const bool c1 = update::IsC1(text, i, len);
        if (len == 0 || c < 0x20 || c == 0x7F || c1) {
            const std::size_t n = c1 ? 2 : 1;
            for (std::size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(text[i + k]));
            i += n;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace many
