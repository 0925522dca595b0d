#include "many/table.h"

#include <algorithm>
#include <cstdio>

namespace many {

namespace {

std::string PhaseText(const Run& run) {
    const Phase phase = run.phase();
    std::string text = PhaseName(phase);
    if (phase == Phase::Transferring) text += " " + std::to_string(run.reader.view().percent) + "%";
    return text;
}

// Cuts to `width` bytes, counting a UTF-8 sequence as one column.
std::string Fit(const std::string& text, int width) {
    std::string out;
    int columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            if (columns == width) break;
            ++columns;
        }
        out += text[i];
    }
    return out;
}

int Columns(const std::string& text) {
    int columns = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
    return columns;
}

// The end of `text` in `width` columns, "..." in front when it is cut.
std::string FitEnd(const std::string& text, int width) {
    if (Columns(text) <= width) return text;
    std::size_t from = text.size();
    for (int columns = 0; from > 0 && columns < width - 3;) {
        --from;
        if ((static_cast<unsigned char>(text[from]) & 0xC0) != 0x80) ++columns;
    }
    return "..." + text.substr(from);
}

std::string Pad(const std::string& text, int width) {
    std::string out = Fit(text, width);
    out.append(static_cast<std::size_t>(std::max(0, width - Columns(out))), ' ');
    return out;
}

}  // namespace

std::string PhaseLine(const Run& run) {
    if (run.ended || !run.startError.empty()) return Printable(run.port) + ": " + Printable(Outcome(run)) + "\n";
    std::string line = Printable(run.port) + ": " + PhaseText(run);
    if (run.phase() == Phase::Failed && !run.Message().empty()) line += ": " + Printable(run.Message());
    return line + "\n";
}

std::string PhaseLine(const Run& run, const PhaseChange& change) {
    std::string line = Printable(run.port) + ": " + PhaseName(change.phase);
    if (change.phase == Phase::Transferring) line += " " + std::to_string(change.percent) + "%";
    if (change.phase == Phase::Failed && !run.Message().empty()) line += ": " + Printable(run.Message());
    return line + "\n";
}

std::string QuarterLines(const Run& run, int* quarters) {
    // The last percentage seen, also once the run has ended (all of them for one that was
    // updated): the same lines however its output came in.
    std::string lines;
    const int percent = run.reader.view().percent;
    while (*quarters < 3 && percent >= (*quarters + 1) * 25) {
        ++*quarters;
        lines += Printable(run.port) + ": transferring " + std::to_string(*quarters * 25) + "%\n";
    }
    return lines;
}

std::vector<std::string> TableLines(const std::vector<Run>& runs, double now, int width, int height, bool over) {
    const int phaseWidth = 26;
    // What the phase, the time and (when a row has failed) a message leave of the width, and
    // never less than 24: the end of a by-id name, with its serial number.
    bool anyFailed = false;
    for (const Run& run : runs) anyFailed = anyFailed || run.phase() == Phase::Failed;
    const int portRoom = std::max(24, width - (2 + phaseWidth + 2 + 8) - (anyFailed ? 36 : 0));
    int portWidth = 4;
    for (const Run& run : runs) portWidth = std::max(portWidth, Columns(Printable(run.port)));
    portWidth = std::min(portWidth, portRoom);
    std::vector<std::string> lines;
    auto add = [&](const std::string& line) {
        std::string l = Fit(line, std::max(width, 1));
        while (!l.empty() && l.back() == ' ') l.pop_back();
        lines.push_back(l + "\n");
    };
    add(Pad("PORT", portWidth) + "  " + Pad("PHASE", phaseWidth) + "  TIME");
    const std::size_t room = height > 2 ? static_cast<std::size_t>(height - 2) : 1;
    const bool cut = runs.size() > room;
    const std::size_t shown = cut ? room - 1 : runs.size();
    for (std::size_t i = 0; i < shown; ++i) {
        const Run& run = runs[i];
        char time[32] = "";
        if (run.started) std::snprintf(time, sizeof time, "%6.1f s", run.Seconds(now));
        const std::string phase = over && !run.started ? "not started" : PhaseText(run);
        std::string row = Pad(FitEnd(Printable(run.port), portWidth), portWidth) + "  " + Pad(phase, phaseWidth) + "  " + time;
        if (run.phase() == Phase::Failed) row += "  " + Printable(Outcome(run).substr(8));  // after "failed: "
        if (!run.note.empty()) row += "  " + Printable(run.note);
        add(row);
    }
    if (cut) {
        std::size_t updated = 0, failed = 0, running = 0, waiting = 0;
        for (std::size_t i = shown; i < runs.size(); ++i) {
            switch (runs[i].phase()) {
            case Phase::Updated: ++updated; break;
            case Phase::Failed: ++failed; break;
            case Phase::Waiting: runs[i].started ? ++running : ++waiting; break;
            default: ++running; break;
            }
        }
        add("... " + std::to_string(runs.size() - shown) + " more: " + std::to_string(running) + " running, " +
            std::to_string(waiting) + " waiting, " + std::to_string(updated) + " updated, " + std::to_string(failed) +
            " failed");
    }
    return lines;
}

}  // namespace many
