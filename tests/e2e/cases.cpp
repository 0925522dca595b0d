/*
 * Runs one described case on one build and turns the result into an Outcome whose text is empty on
 * a match. RunCase picks the program, sets up the target or an empty folder, and works out two
 * texts for the port: the one passed to the program and the one its output is expected to show. It
 * then runs the program and checks the result step by step, keeping the first difference found.
 * Under Wine a COM port is claimed through the file system and held until RunCase returns, so
 * cases running at once do not share one.
 */
#include "cases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "console.h"
#include "harness.h"
#include "ser2net.h"

namespace e2e {

const char* BuildName(BuildId b) {
    switch (b) {
        case BuildId::kNative: return "native";
        case BuildId::kNativeFirstRelease: return "first_release";
        case BuildId::kWin64: return "win64";
        case BuildId::kWin64FirstRelease: return "win64_first_release";
        case BuildId::kWin32: return "win32";
        case BuildId::kWin32FirstRelease: return "win32_first_release";
    }
    return "?";
}

// Defined by exclusion: a new BuildId counts as a Wine build until it is named here, while
// IsFirstRelease has to list it to be true.
bool IsWine(BuildId b) { return b != BuildId::kNative && b != BuildId::kNativeFirstRelease; }

bool IsFirstRelease(BuildId b) {
    return b == BuildId::kNativeFirstRelease || b == BuildId::kWin64FirstRelease || b == BuildId::kWin32FirstRelease;
}

namespace {

// An unset variable and one set to nothing both give "", which callers take as not given.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The search resumes behind the inserted text, so a replacement may contain what it replaces: for
// "\n" to "\r\n", a rescan would find the same line feed forever. `from` must not be empty, as an
// empty string matches at every position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every line feed as CR LF, as a Windows console program's text-mode output has it.
std::string Crlf(const std::string& text) { return ReplaceAll(text, "\n", "\r\n"); }

std::string FindOnPath(const std::string& name) {
    std::string path = Env("PATH");
    std::size_t from = 0;
    while (from <= path.size()) {
        // At the last entry find gives npos, which min turns into the end of the string. With
        // "/a::/b" the ranges are 0-2, 3-3 (empty, skipped below) and 4-6; then `from` is 7, past
        // the size of 6, and the loop ends.
        const std::size_t to = std::min(path.find(':', from), path.size());
        const std::string candidate = path.substr(from, to - from) + "/" + name;
        if (to > from && access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return "";
}

// A COM port of the Wine prefix for one case: COMn leads to <links>/comN, which this case alone
// may point at its target (the claim is the directory <links>/claimN, made atomically).
class WinePort {
public:
    // Takes the first COM number that is both set up for this scheme and unclaimed; number() stays
    // 0 if there is none.
    WinePort() {
        links_ = Env("UPDATE_WINE_LINKS");
        const std::string devices = Env("WINEPREFIX") + "/dosdevices/com";
        if (links_.empty()) return;
        for (int n = 1; n < 256; ++n) {
            char target[4096];
            const std::string device = devices + std::to_string(n);
            const ssize_t k = readlink(device.c_str(), target, sizeof target - 1);
            // readlink writes no terminating zero, so the length it returns bounds the text. A COM
            // device leading anywhere but to this folder's own comN is passed over and left as it
            // is.
            if (k <= 0 || std::string(target, static_cast<std::size_t>(k)) != Link(n)) continue;
            // mkdir fails if the directory exists, so of several processes trying the same number
            // one wins and the others go on to the next.
            if (mkdir(Claim(n).c_str(), 0700) == 0) {
                number_ = n;
                // A run that ended without its destructor may have left a link. It would make the
                // symlink in LeadTo fail, and a case with no target would find its port leading
                // somewhere.
                unlink(Link(n).c_str());
                return;
            }
        }
    }
    ~WinePort() {
        if (number_ == 0) return;
        // The link goes before the claim: once the claim is gone another case may take the number,
        // and this unlink could then remove that case's new link.
        unlink(Link(number_).c_str());
        rmdir(Claim(number_).c_str());
    }
    // A copy would release the same claim a second time.
    WinePort(const WinePort&) = delete;
    WinePort& operator=(const WinePort&) = delete;

    int number() const { return number_; }
    // Needs a claimed number and no existing link; on failure errno tells the caller why.
    bool LeadTo(const std::string& path) const { return symlink(path.c_str(), Link(number_).c_str()) == 0; }

private:
    std::string Link(int n) const { return links_ + "/com" + std::to_string(n); }
    std::string Claim(int n) const { return links_ + "/claim" + std::to_string(n); }

    std::string links_;
    int number_ = 0;
};

// Compares the output after the banner with `want`, "{dots}" taken as 2 to 12 dots; with
// `pause`, the prompt must follow: the native build's own text, or under Wine the console's
// ("Press any key to continue..."), which must end the output.
std::string Compare(const std::string& actual, std::string want, bool pause, bool wine) {
    const std::string pauseText = console::kPause;
    // Must come before the Crlf step's wine branch is considered: natively the prompt is part of
    // the exact text, while under Wine its wording is checked separately below.
    if (pause && !wine) want += pauseText;
    if (wine) want = Crlf(want);
    std::string got = actual;
    const std::size_t dots = want.find("{dots}");
    if (dots != std::string::npos) {
        // This also fails when the output is shorter than the text before the dots, so the index
        // and erase below stay within `got`.
        if (got.compare(0, dots, want, 0, dots) != 0) return "the output differs before the dots";
        std::size_t end = dots;
        while (end < got.size() && got[end] == '.') ++end;
        if (end - dots < 2 || end - dots > 12) return std::to_string(end - dots) + " dots, expected 2 to 12";
        // Dots and placeholder (6 characters) are cut from both sides so the rest compares
        // exactly: "A...B" against "A{dots}B" counts 3 dots and leaves "AB" twice. Only the first
        // placeholder is handled.
        got.erase(dots, end - dots);
        want.erase(dots, 6);
    }
    if (!wine || !pause) return got == want ? "" : "the output differs";
    if (got.compare(0, want.size(), want) != 0) return "the output differs before the pause prompt";
    std::string prompt = got.substr(want.size());
    if (prompt.rfind("Press any key", 0) != 0) return "no pause prompt where expected";
    // One closing line end is allowed; a line break still left after that means further output.
    if (prompt.size() >= 2 && prompt.compare(prompt.size() - 2, 2, "\r\n") == 0) prompt.resize(prompt.size() - 2);
    if (prompt.find_first_of("\r\n") != std::string::npos) return "the output goes on after the pause prompt";
    return "";
}

}  // namespace

Outcome RunCase(const Case& c, BuildId b) {
    Outcome outcome;
    const bool wine = IsWine(b);
    const bool firstRelease = IsFirstRelease(b);
    std::string program;
    std::string winePath;
    if (!wine) {
        program = firstRelease ? UpdateFirstReleasePath() : UpdatePath();
    } else {
        const bool is64 = b == BuildId::kWin64 || b == BuildId::kWin64FirstRelease;
        const std::string dir = Env(is64 ? "UPDATE_WINE_WIN64" : "UPDATE_WINE_WIN32");
        if (dir.empty() || Env("WINEPREFIX").empty() || Env("UPDATE_WINE_LINKS").empty()) {
            outcome.why = std::string("no Windows programs given (UPDATE_WINE_") + (is64 ? "WIN64" : "WIN32") +
                          ", WINEPREFIX, UPDATE_WINE_LINKS: see scripts/test-windows.sh)";
            return outcome;
        }
        program = dir + (firstRelease ? "/first-release/update.exe" : "/update.exe");
        winePath = FindOnPath("wine");
        if (winePath.empty()) {
            outcome.why = "wine is not on the PATH";
            return outcome;
        }
    }
    // From here on a setup failure is reported as a failed case; the returns above leave `ran`
    // false, which the test shows as skipped.
    outcome.ran = true;

    // The target, its folder the case's working folder.
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<TempDir> ownDir;
    std::unique_ptr<network::Ser2net> server;
    std::string folder;
    if (c.line != Line::kNone) {
        sim = std::make_unique<Simulator>(c.target, firstRelease && !wine ? "COM-sim" : "ttysim");
        if (!sim->ok()) {
            outcome.why = sim->error();
            return outcome;
        }
        folder = sim->dir();
    } else {
        ownDir = std::make_unique<TempDir>();
        folder = ownDir->path();
    }
    // Exactly one of the two owners is set, and both outlive this reference.
    const TempDir& files = sim ? sim->tempDir() : *ownDir;
    files.WriteFile(c.imageName, c.image);

    // The port text and the program's name for it.
    std::string portText;
    std::string label;
    // Declared after the simulator and server, so it is destroyed first and its link is gone
    // before the target is. It is constructed on native builds too, where an empty
    // UPDATE_WINE_LINKS leaves it without a number.
    WinePort winePort;
    if (c.line == Line::kRfc2217 || c.line == Line::kSocket) {
        server = std::make_unique<network::Ser2net>(folder, sim->link());
        if (!server->ok()) {
            outcome.why = server->error();
            return outcome;
        }
        portText = c.line == Line::kRfc2217 ? server->ComPortUrl() : server->SocketUrl();
        label = firstRelease ? portText : console::DevicePath(portText);
    } else if (wine) {
        if (winePort.number() == 0) {
            outcome.why = "no free COM port in the Wine prefix";
            return outcome;
        }
        const std::string com = "COM" + std::to_string(winePort.number());
        // With Line::kNone the number stays claimed but no link is made, so the port leads
        // nowhere.
        if (c.line == Line::kSerial && !winePort.LeadTo(sim->link())) {
            outcome.why = std::string("cannot map ") + com + ": " + std::strerror(errno);
            return outcome;
        }
        // For port 5 the first release is given "COM5" and expected to print it; the current build
        // is given "5" and expected to print DevicePath("COM5").
        portText = firstRelease ? com : std::to_string(winePort.number());
        label = firstRelease ? com : console::DevicePath(com);
    } else {
        portText = sim ? sim->link() : files.File(firstRelease ? "COM-none" : "noport");
        label = firstRelease ? portText : console::DevicePath(portText);
    }
    // Chosen once, so the arguments and the expected output name the same port.
    const std::string freePort = std::to_string(network::FreePort());
    std::vector<std::string> args;
    // Under Wine the executable is wine itself, and the Windows program becomes its first
    // argument.
    if (wine) args.push_back(program);
    for (const std::string& a : c.args) args.push_back(ReplaceAll(ReplaceAll(a, "{port}", portText), "{free}", freePort));

    RunOptions options;
    if (c.input) options.input = ReplaceAll(*c.input, "{port}", portText);
    options.cwd = folder;
    options.timeoutMs = wine ? 60000 : 90000;
    const RunResult r = Run(wine ? winePath : program, args, options);
    if (sim) sim->Stop();

    const std::string want = ReplaceAll(ReplaceAll(c.output, "{port}", label), "{free}", freePort);
    const std::string banner = !c.banner ? "" : wine ? Crlf(console::kBanner) : console::kBanner;
    std::string why;
    // The order matters: the banner check ensures the output is at least that long, without which
    // the substr passed to Compare could throw. Compare's result lands in `why` within the
    // condition, so that branch needs no body.
    if (r.timedOut) {
        why = "the program did not end";
    } else if (r.exitCode != c.exitCode) {
        why = "exit status " + std::to_string(r.exitCode) + ", expected " + std::to_string(c.exitCode);
    } else if (r.out.compare(0, banner.size(), banner) != 0) {
        why = "no banner";
    } else if (!(why = Compare(r.out.substr(banner.size()), want, c.pause, wine)).empty()) {
    } else if (!r.err.empty()) {
        why = "something was written to standard error";
    } else if (c.received && sim && sim->Received() != *c.received) {
        why = "the target received other bytes:\n  " + Hex(sim->Received()) + "\nexpected\n  " + Hex(*c.received);
    } else if (!wine && c.withinSeconds > 0 && r.seconds >= c.withinSeconds) {
        why = "took " + std::to_string(r.seconds) + " s, bound " + std::to_string(c.withinSeconds) + " s";
    }
    if (!why.empty()) {
        const std::string pauseShown = !c.pause ? "" : wine ? "Press any key (the console's own words)" : console::kPause;
        // Both texts are shown in the form compared, with CR LF under Wine; "{dots}" stays as
        // written.
        outcome.why = why + (c.banner ? "\n--- expected (after the banner)\n" : "\n--- expected\n") + (wine ? Crlf(want) : want) + pauseShown +
                      "\n--- actual\n" + r.out + (r.err.empty() ? "" : "\n--- stderr\n" + r.err) +
                      (sim && !sim->Log().empty() ? "\n--- target\n" + sim->Log() : "");
    }
    return outcome;
}

}  // namespace e2e
