// The end-to-end cases that every build runs from one description: a row of the table in
// case_table.cpp says what the target does, the command line, the console output, the exit
// status and what the target must receive, and on which builds it runs. RunCase runs one row on
// one build: a native program directly, a Windows program under Wine with its port mapped in the
// Wine prefix and its output as a Windows console writes it.
//
// A case that needs more than a row holds (a key typed at the pause prompt, files held open,
// timing of a stopped server) stays a test of its own beside the table.
#ifndef UPDATE_TESTS_E2E_CASES_H
#define UPDATE_TESTS_E2E_CASES_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

// The builds a case can run on: both profiles of the native build, and of the Windows programs
// of 64-bit and 32-bit Windows under Wine.
enum class BuildId { kNative, kNativeFirstRelease, kWin64, kWin64FirstRelease, kWin32, kWin32FirstRelease };

constexpr unsigned Bit(BuildId b) { return 1u << static_cast<unsigned>(b); }
constexpr unsigned kNative = Bit(BuildId::kNative);
constexpr unsigned kNativeFirstRelease = Bit(BuildId::kNativeFirstRelease);
constexpr unsigned kWine = Bit(BuildId::kWin64) | Bit(BuildId::kWin32);
constexpr unsigned kWineFirstRelease = Bit(BuildId::kWin64FirstRelease) | Bit(BuildId::kWin32FirstRelease);
constexpr unsigned kCurrent = kNative | kWine;
constexpr unsigned kFirstRelease = kNativeFirstRelease | kWineFirstRelease;

const char* BuildName(BuildId b);          // "native", "win64_first_release", ...
bool IsWine(BuildId b);
bool IsFirstRelease(BuildId b);

// What stands between the program and the simulated target.
enum class Line {
    kSerial,   // the target's port: {port} is its name on the build
    kNone,     // no target: {port} names a port that leads nowhere
    kRfc2217,  // the target behind ser2net: {port} is its rfc2217:// address
    kSocket,   // the same with socket://
};

struct Case {
    std::string name;  // letters, digits and dashes
    unsigned builds;   // Bit()s of the builds it runs on
    Line line;
    std::vector<std::string> target;  // simtarget's flags
    std::string image;                // the upgrade file's text (see imageName) in the case's folder,
                                      // the working folder
    // Command line; "{port}" is replaced by the port text of the build, "{free}" by a TCP port
    // of 127.0.0.1 that nothing listens on.
    std::vector<std::string> args;
    // Standard output after the banner, with plain line feeds: "{port}" is the program's name of
    // the port, "{free}" as above, "{dots}" stands for the reopen loop's dots (2 to 12: how many
    // attempts fail while the target restarts depends on the machine).
    std::string output;
    int exitCode;
    bool pause = true;                    // the output ends with the pause prompt
    std::optional<std::string> received;  // the record bytes the target must hold; none: unchecked
    double withinSeconds = 0;             // a native run ends within this; 0: no bound
    // Standard input ("{port}" replaced as in args), then its end; none: an empty input.
    std::optional<std::string> input = std::nullopt;
    std::string imageName = "image.txt";  // the name the upgrade file has in the case's folder
    bool banner = true;                   // the output starts with the banner
};

// The table.
const std::vector<Case>& Cases();

struct Outcome {
    bool ran = false;      // false: the build is not available here (skipped), see `why`
    std::string why;       // empty when everything matched; else what differed
};

// Runs `c` on build `b`. The Windows builds need the environment of scripts/test-windows.sh:
// UPDATE_WINE_WIN64 / UPDATE_WINE_WIN32 (the folders of update.exe and first-release/update.exe),
// WINEPREFIX (prepared, with its COM ports leading into UPDATE_WINE_LINKS) and UPDATE_WINE_LINKS.
Outcome RunCase(const Case& c, BuildId b);

}  // namespace e2e

#endif
