/*
 * Parses the batch's command line into an Options and turns the state of its runs into text: log
 * file names, progress lines or a table, a closing summary and JSON report lines. The code here
 * starts no run and opens no file; it works from its arguments, and the clock comes in as `now`.
 * Run's phase, message and seconds are worked out on demand from its fields and its reader, so the
 * table, the lines and the report draw on the same state. Text bound for the console goes through
 * Printable and report strings go through JsonString, and both rely on Utf8Length to tell valid
 * sequences from stray bytes.
 */
#include "many/batch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "many/sha256.h"
#include "profiles/port_rules.h"

namespace many {

// ParseCommandLine matches these option names as literal strings, so adding or renaming one means
// changing both places.
const char kUsage[] =
    "usage: update-many [options] [--] <upgrade file> <port text>...\n"
    "       update-many --check <upgrade file>\n"
    "\n"
    "  --jobs N           at most N runs at once (default: all)\n"
    "  --timeout SECONDS  end a run that has not ended within SECONDS\n"
    "  --report FILE      write one JSON line per port to FILE when the batch ends\n"
    "  --logs DIR         keep each run's console output in a file of its own in DIR\n"
    "  --check            say what update would send, and touch no port\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "  --                 the arguments after it are the upgrade file and port texts\n";

namespace {

// Accepts plain decimal digits for a number above zero, so signs, blanks and suffixes fail.
// `*jobs` is written only on success. Also parses the seconds of --timeout.
bool ParseJobs(const std::string& text, std::size_t* jobs) {
    // The largest 18-digit number is below 10^18, so the sum in the loop cannot wrap in a 64-bit
    // size_t.
    if (text.empty() || text.size() > 18) return false;
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n == 0) return false;
    *jobs = n;
    return true;
}

}  // namespace

// Fills a local Options and copies it out only on success, so a failed parse sets `*error` and
// leaves `*options` as it was. An option given twice keeps its last value.
bool ParseCommandLine(const std::vector<std::string>& args, Options* options, std::string* error) {
    Options o;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        if (optionsEnded || flag.size() < 2 || flag[0] != '-') {  // "-" alone is a name
            positional.push_back(flag);
            continue;
        }
        if (flag == "--") {
            optionsEnded = true;
            continue;
        }
        // Flags without a value are matched whole, before any split at '='. So "--check=x" does
        // not match here and ends up as an unknown option.
        if (flag == "--help" || flag == "--version" || flag == "--check") {
            (flag == "--help" ? o.help : flag == "--version" ? o.version : o.check) = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const std::size_t eq = flag.find('=');
        // Only "--" options split at '=', and at the first one: "--report=a=b" gives the value
        // "a=b". hasValue is kept apart from the value so that "--report=" counts as an empty
        // value and does not swallow the next argument.
        if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            hasValue = true;
        }
        if (flag != "--jobs" && flag != "--report" && flag != "--logs" && flag != "--timeout") {
            *error = "unknown option " + args[i] + " (a port text that begins with '-' goes after --)";
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                *error = flag + " needs a value";
                return false;
            }
            // Takes the next argument whatever it looks like, even one that begins with '-', and
            // moves `i` past it so that it is not read again as an option or a port text.
            value = args[++i];
        }
        if (flag == "--jobs" || flag == "--timeout") {
            std::size_t n = 0;
            // The limit of 1000000 seconds applies to --timeout alone and keeps the value small
            // enough for the cast to unsigned below.
            if (!ParseJobs(value, &n) || (flag == "--timeout" && n > 1000000)) {
                *error = flag + " needs a positive number, not '" + value + "'";
                return false;
            }
            if (flag == "--jobs") {
                o.jobs = n;
            } else {
                o.timeout = static_cast<unsigned>(n);
            }
        } else if (value.empty()) {
            *error = flag + (flag == "--logs" ? " needs a directory" : " needs a file");
            return false;
        } else if (flag == "--report") {
            o.report = value;
        } else {
            o.logs = value;
        }
    }
    // Comes before the checks on the upgrade file and ports, so --help and --version work without
    // them. A bad option anywhere on the line has already failed in the loop.
    if (o.help || o.version) {
        *options = o;
        return true;
    }
    if (positional.empty()) {
        *error = "no upgrade file given";
        return false;
    }
    o.upgradeFile = positional[0];
    // Catches port texts that match byte for byte. Two spellings of one device, such as "com3" and
    // "COM3", pass here and are what SameDevice looks for.
    std::set<std::string> seen;
    for (std::size_t i = 1; i < positional.size(); ++i) {
        if (!seen.insert(positional[i]).second) {
            *error = "port text '" + positional[i] + "' given twice";
            return false;
        }
        o.ports.push_back(positional[i]);
    }
    if (o.check && !o.ports.empty()) {
        *error = "--check takes the upgrade file alone, no port text";
        return false;
    }
    if (!o.check && o.ports.empty()) {
        *error = "no port text given";
        return false;
    }
    *options = o;
    return true;
}

// With firstRelease the name is cut to kPathSize - 1 characters before the prefix goes in front,
// so the prefix does not count towards that limit. Otherwise the path is whatever FormDevicePath
// leaves in its kPathSize buffer.
std::string DevicePathOf(const std::string& port, bool firstRelease) {
    if (firstRelease) {
        char buffer[update::kPortNameSize];
        const std::string name = update::FormPortName(buffer, port.c_str());
        return update::kDevicePrefix + name.substr(0, update::kPathSize - 1);
    }
    char path[update::kPathSize];
    update::FormDevicePath(path, port.c_str());
    return path;
}

// Compares device paths rather than port texts, ignoring ASCII case. On a match `*first` is the
// earlier port and `*second` the later one; on false neither is written.
bool SameDevice(const std::vector<std::string>& ports, bool firstRelease, std::string* first, std::string* second) {
    // Gets one entry per port in the same order, so index i here is also the index into `ports`.
    std::vector<std::string> seen;
    for (const std::string& port : ports) {
        std::string device = DevicePathOf(port, firstRelease);
        for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == device) {
                *first = ports[i];
                *second = port;
                return true;
            }
        seen.push_back(device);
    }
    return false;
}

// The first cause that applies wins: a start error, then a timeout, then what the reader found in
// the output. May be empty, which Outcome and the PhaseLine functions test for.
std::string Run::Message() const {
    if (!startError.empty()) return startError;
    if (timedOut != 0) return "timed out after " + std::to_string(timedOut) + " s";
    return reader.view().message;
}

// The order of the tests matters. Once a run has ended, updated() alone decides, even if it had
// timed out; a timed-out run that has not ended yet already counts as Failed, whatever its output
// last said.
Phase Run::phase() const {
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

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Spelled out as ASCII ranges so that the locale has no say. '%' and '~' are left out on purpose
// of the naming scheme: '%' then always begins an escape, and '~' appears only where LogFileNames
// adds it.
bool SafeByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Writes a byte as '%' and two hex digits: ':' (0x3A) becomes "%3A".
void AppendEncoded(std::string* out, unsigned char c) {
    static const char kDigits[] = "0123456789ABCDEF";
    *out += '%';
    *out += kDigits[c >> 4];
    *out += kDigits[c & 15];
}

constexpr std::size_t kStemLimit = 120;

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0..COM9, LPT0..LPT9 (stem: the part of a file name
// before its first dot), also with trailing blanks or dots, which Windows drops: Windows opens
// the device for any file so named, whatever its extension.
bool ReservedStem(std::string stem) {
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    const std::string s = Lower(stem);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$") return true;
    return s.size() == 4 && (s.compare(0, 3, "com") == 0 || s.compare(0, 3, "lpt") == 0) && s[3] >= '0' && s[3] <= '9';
}

}  // namespace

// Looks at the last path component up to its first dot: "C:\logs\nul.txt" gives "nul", hence true.
// A path ending in a separator leaves an empty name, hence false.
bool WindowsDeviceName(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/:");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return ReservedStem(name.substr(0, name.find('.')));
}

// Returns one name per port, in the order of `ports`, with no two equal even when case is ignored.
// A name can depend on the ports before it, because a clash is settled in favour of the earlier
// one.
std::vector<std::string> LogFileNames(const std::vector<std::string>& ports) {
    std::vector<std::string> names;
    std::set<std::string> taken;  // lower case
    for (const std::string& port : ports) {
        std::string stem;
        for (std::size_t i = 0; i < port.size(); ++i) {
            const auto c = static_cast<unsigned char>(port[i]);
            // A leading dot is encoded, so the stem never begins with one; the reserved-name step
            // below counts on a character before the first dot.
            if (SafeByte(c) && !(i == 0 && c == '.')) {
                stem += static_cast<char>(c);
            } else {
                AppendEncoded(&stem, c);
            }
        }
        // Encoding the last character before the first dot is enough to break a reserved name:
        // "COM3" becomes "COM%33" and "con.a" becomes "co%6E.a". The stem part is not empty here,
        // since ReservedStem is false for an empty one, so `last` cannot wrap.
        if (ReservedStem(stem.substr(0, stem.find('.')))) {
            const std::size_t dot = stem.find('.');
            const std::size_t last = (dot == std::string::npos ? stem.size() : dot) - 1;
            const auto c = static_cast<unsigned char>(stem[last]);
            std::string encoded;
            AppendEncoded(&encoded, c);
            stem.replace(last, 1, encoded);
        }
        if (stem.size() > kStemLimit) {
            // Starts at 100 and steps back by up to two so as not to split a "%XX" escape: with
            // '%' at index 98 the cut moves to 98. Adding "~" and 16 hash digits gives at most 117
            // characters, within kStemLimit.
            std::size_t cut = kStemLimit - 20;
            while (cut > 0 && (stem[cut - 1] == '%' || (cut > 1 && stem[cut - 2] == '%'))) --cut;
            // The hash covers the whole port text, so long ports that share their first 100
            // characters still get different names.
            stem = stem.substr(0, cut) + "~" + Sha256Hex(port).substr(0, 16);
        }
        if (stem.empty()) stem = "~";  // the empty port text
        std::string name = stem + ".log";
        // Compares in lower case because Windows file names normally ignore case: ports "a" and
        // "A" give "a.log" and "A~2.log".
        for (int n = 2; taken.count(Lower(name)) != 0; ++n) name = stem + "~" + std::to_string(n) + ".log";
        taken.insert(Lower(name));
        names.push_back(name);
    }
    return names;
}

namespace {

// The length of the valid UTF-8 sequence at `i` (checked for its length, continuation bytes,
// overlong forms, surrogates and the upper bound), or 0.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Reads s[i] unchecked, so callers must pass an `i` below the size, as the loops here do.
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned long cp = 0;
    // Lead bytes C0 and C1 could only begin overlong forms, and F5 and up would pass U+10FFFF, so
    // they leave len at 0, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    if (len == 0 || i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, a valid
        // length of 3. ED A0 80 gives 0xD800, a surrogate, and is refused below.
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

}  // namespace

bool ValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = Utf8Length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Returns the text as a quoted JSON string that is valid UTF-8 for any input. Line breaks come out
// escaped, which lets ReportLine keep each record on a single line.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            }
            }
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const std::size_t len = Utf8Length(text, i);
            if (len > 0) {
                out.append(text, i, len);
                i += len;
            } else {
                // U+FFFD stands in for one bad byte, and scanning resumes at the very next byte,
                // so valid text after it is kept. The original byte is lost, which is why
                // ReportLine adds port_hex.
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    out += '"';
    return out;
}

// Builds one JSON object and its line break. exit_status is null until the run has ended, and log
// is null when the run has no log name.
std::string ReportLine(const Run& run, const std::string& imageSha256, double now) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", run.Seconds(now));
    std::string line = "{\"port\":" + JsonString(run.port);
    line += ",\"updated\":";
    line += run.updated() ? "true" : "false";
    line += ",\"exit_status\":" + (run.ended ? std::to_string(run.exitStatus) : std::string("null"));
    line += ",\"message\":" + JsonString(run.Message());
    line += ",\"percent\":" + std::to_string(run.reader.view().percent);
    line += ",\"seconds\":";
    line += seconds;
    line += ",\"log\":" + (run.log.empty() ? std::string("null") : JsonString(run.log));
    line += ",\"image_sha256\":" + JsonString(imageSha256);
    if (!ValidUtf8(run.port)) {
        // The port text's own bytes, for a retry of exactly that port.
        static const char kDigits[] = "0123456789abcdef";
        line += ",\"port_hex\":\"";
        for (char ch : run.port) {
            line += kDigits[static_cast<unsigned char>(ch) >> 4];
            line += kDigits[static_cast<unsigned char>(ch) & 15];
        }
        line += "\"";
    }
    line += "}\n";
    return line;
}

namespace {

// Every failure text begins with "failed: ", and TableLines strips exactly those 8 characters, so
// keep the prefix if you change a text. The tests run from the most specific cause to the least.
std::string Outcome(const Run& run) {
    if (run.updated()) return "updated";
    if (!run.started) return "failed: not started (the batch was interrupted)";
    if (!run.Message().empty()) return "failed: " + run.Message();
    if (run.reader.view().unrecognised) return "failed: output not recognised (exit status " + std::to_string(run.exitStatus) + ")";
    // A run that did not exit by itself carries 128 plus the signal number as its status: 137
    // prints as signal 9.
    if (!run.exited) return "failed: ended without a message (signal " + std::to_string(run.exitStatus - 128) + ")";
    return "failed: ended without a message (exit status " + std::to_string(run.exitStatus) + ")";
}

}  // namespace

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

// Makes text fit to print on a console: control characters and bytes that are not valid UTF-8
// become \xNN, so an ESC in a port text or message shows as \x1B instead of steering the terminal.
// Backslashes pass unchanged, so the result cannot be turned back reliably.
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
        const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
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
            // Stops only at the byte that would begin a new column, so the continuation bytes of
            // the last character kept are still copied and no sequence is cut in half.
            if (columns == width) break;
            ++columns;
        }
        out += text[i];
    }
    return out;
}

// Gives exactly `width` columns, cutting longer text and filling shorter text with blanks. Columns
// are counted again from the result because its byte size is larger when it holds non-ASCII
// characters.
std::string Pad(const std::string& text, int width) {
    std::string out = Fit(text, width);
    int columns = 0;
    for (char c : out)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
    out.append(static_cast<std::size_t>(std::max(0, width - columns)), ' ');
    return out;
}

}  // namespace

// Describes the run as it stands now. A run can be Failed before it has ended, after a timeout for
// instance, and then the message is added here instead of the full Outcome.
std::string PhaseLine(const Run& run) {
    if (run.ended) return Printable(run.port) + ": " + Printable(Outcome(run)) + "\n";
    std::string line = Printable(run.port) + ": " + PhaseText(run);
    if (run.phase() == Phase::Failed && !run.Message().empty()) line += ": " + Printable(run.Message());
    return line + "\n";
}

// Takes phase and percent from the change, not from the run, which may have moved on since;
// several changes handed over together still print as separate steps.
std::string PhaseLine(const Run& run, const PhaseChange& change) {
    std::string line = Printable(run.port) + ": " + PhaseName(change.phase);
    if (change.phase == Phase::Transferring) line += " " + std::to_string(change.percent) + "%";
    if (change.phase == Phase::Failed && !run.Message().empty()) line += ": " + Printable(run.Message());
    return line + "\n";
}

// Returns a header and one row per run, or fewer rows and a count of the rest when `height` is too
// small. `over` makes runs that never started read "not started" instead of waiting.
std::vector<std::string> TableLines(const std::vector<Run>& runs, double now, int width, int height, bool over) {
    int portWidth = 4;
    // Measured in bytes, so a non-ASCII port can only make the column wider than needed. The
    // result stays between 4, the length of "PORT", and 40.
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
    // Leaves room for the header and one spare line. With height 10 and 12 runs, room is 8: 7 rows
    // are shown and the last line counts the other 5. At height 2 or less only the header and the
    // count remain if there are several runs.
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
        add(row);
    }
    if (cut) {
        std::size_t updated = 0, failed = 0, running = 0, waiting = 0;
        for (std::size_t i = shown; i < runs.size(); ++i) {
            switch (runs[i].phase()) {
            case Phase::Updated: ++updated; break;
            case Phase::Failed: ++failed; break;
            // A started run whose reader still reports Waiting is counted as running, since its
            // process is already under way.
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
