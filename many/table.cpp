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

std::string Pad(const std::string& text, int width) {
    std::string out = Fit(text, width);
    int columns = 0;
    for (char c : out)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
    out.append(static_cast<std::size_t>(std::max(0, width - columns)), ' ');
    return out;
}

}  // namespace

std::string PhaseLine(const Run& run) {
    if (run.ended) return Printable(run.port) + ": " + Printable(Outcome(run)) + "\n";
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

std::vector<std::string> TableLines(const std::vector<Run>& runs, double now, int width, int height, bool over) {
    int portWidth = 4;
    for (const Run& run : runs) portWidth = std::max(portWidth, static_cast<int>(Printable(run.port).size()));
    portWidth = std::min(portWidth, 40);
    const int phaseWidth = 26;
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
        std::string row = Pad(Printable(run.port), portWidth) + "  " + Pad(phase, phaseWidth) + "  " + time;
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
