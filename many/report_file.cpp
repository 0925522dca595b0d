#include "many/report_file.h"

#include <cerrno>
#include <cstring>

#include "many/system.h"

namespace many {

namespace {

// Writes `text` into a new file beside `beside`: its path, or "" and why not.
std::string WriteBeside(const std::string& beside, const std::string& text, std::string* error) {
    std::string path;
    std::FILE* f = CreateExclusiveBeside(beside, &path, error);
    if (f == nullptr) return std::string();
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fflush(f) != 0) ok = false;
    const int saved = errno;
    if (std::fclose(f) != 0) ok = false;
    if (ok) return path;
    *error = "cannot write " + path + ": " + std::strerror(errno != 0 ? errno : saved);
    std::remove(path.c_str());
    return std::string();
}

// The file name of a path, without its folder.
std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ReportFile::~ReportFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool ReportFile::Open(const std::string& path, std::string* error) {
    path_ = path;
    file_ = CreateExclusiveBeside(path, &journal_, error);
    return file_ != nullptr;
}

void ReportFile::Add(const std::string& line) {
    if (file_ == nullptr || broken_) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0) return;
    broken_ = true;
    std::fprintf(stderr, "update-many: cannot write %s: %s; the report is written at the end\n", journal_.c_str(),
                 std::strerror(errno));
}

bool ReportFile::Finish(const std::string& text) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    std::string error;
    const std::string whole = WriteBeside(path_, text, &error);
    if (!whole.empty()) {
        if (RenameOver(whole, path_, &error)) {
            std::remove(journal_.c_str());
            return true;
        }
        std::fprintf(stderr, "update-many: %s; the report is kept as %s\n", error.c_str(), whole.c_str());
        std::remove(journal_.c_str());
        return false;
    }
    // Its folder is gone, or full: the current folder, else standard error.
    std::string second;
    const std::string here = WriteBeside(JoinPath(".", FileName(path_)), text, &second);
    if (!here.empty()) {
        std::fprintf(stderr, "update-many: %s; the report is kept as %s\n", error.c_str(), here.c_str());
        std::remove(journal_.c_str());
        return false;
    }
    std::fprintf(stderr, "update-many: %s; nor in the current folder: %s; the report follows:\n%s", error.c_str(),
                 second.c_str(), text.c_str());
    return false;
}

}  // namespace many
