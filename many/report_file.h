// The report's file: a temporary file beside it that takes each board's line when its run
// ends (so that a batch that is killed leaves the lines of the boards that had ended), and at
// the end the whole report, renamed into place.
#ifndef UPDATE_MANY_REPORT_FILE_H
#define UPDATE_MANY_REPORT_FILE_H

#include <cstdio>
#include <string>

namespace many {

class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Creates the temporary file beside `path`.
    bool Open(const std::string& path, std::string* error);
    // Adds one line to the temporary file, flushed at once. A failure is said once on
    // standard error; the lines still reach the report at the end.
    void Add(const std::string& line);
    // Puts `text`, the whole report, in place. False when it could not: then standard error
    // names a file that exists and holds the whole report (beside the report, or in the
    // current folder), or, where nothing could be written, holds the report itself.
    bool Finish(const std::string& text);

private:
    std::string path_;
    std::string journal_;  // the temporary file of the lines so far
    std::FILE* file_ = nullptr;
    bool broken_ = false;
};

}  // namespace many

#endif
