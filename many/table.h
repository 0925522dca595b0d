// The live view's text: a table of the runs for a terminal, plain lines for anything else.
#ifndef UPDATE_MANY_TABLE_H
#define UPDATE_MANY_TABLE_H

#include <string>
#include <vector>

#include "many/batch.h"

namespace many {

// A plain line for a change of phase ("COM7: transferring 0%"), or for the run's end.
std::string PhaseLine(const Run& run, const PhaseChange& change);
std::string PhaseLine(const Run& run);

// The lines "COM7: transferring 25%" (50%, 75%) for each quarter of the transfer that the run
// has passed since `*quarters` were shown; counts them in `*quarters`.
std::string QuarterLines(const Run& run, int* quarters);

// The table for a terminal: a heading and one row per port, each row ending in a line feed,
// at most `width` columns and `height` lines (a last line counts the rows left out). A port
// text too long for its column shows its end ("..." and the end: where a by-id name has its
// serial number). Once the batch is over, a run that never started shows as "not started".
std::vector<std::string> TableLines(const std::vector<Run>& runs, double now, int width, int height,
                                    bool over = false);

}  // namespace many

#endif
