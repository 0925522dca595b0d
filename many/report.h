// The batch's report: one JSON object per port, one per line (JSON Lines).
#ifndef UPDATE_MANY_REPORT_H
#define UPDATE_MANY_REPORT_H

#include <string>

#include "many/batch.h"

namespace many {

// `text` as a JSON string, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
bool ValidUtf8(const std::string& text);

// A moment by the wall clock (seconds since 1970) as ISO 8601 UTC with milliseconds:
// "2026-12-31T20:35:12.345Z".
std::string UtcTime(double seconds);

// One report line (a JSON object and a line feed). `imageSha256`: of the bytes every target is
// sent; `fileSha256`: of the upgrade file.
std::string ReportLine(const Run& run, const std::string& imageSha256, const std::string& fileSha256, double now);

}  // namespace many

#endif
