#include "many/options.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/usb_ports.h"
#include "profiles/port_rules.h"

namespace many {

const char kUsage[] =
    "usage: update-many [options] [--] <upgrade file> <port text>...\n"
    "       update-many --watch [--count N] [--settle SECONDS] [options] <upgrade file> <usb: text>...\n"
    "       update-many --check <upgrade file>\n"
    "\n"
    "  --watch            a flashing station: flash each board that matches a usb: text\n"
    "                     (usb:vid=0403,pid=6001, usb:location=1-1.6, ...) once, as it\n"
    "                     is plugged in, until Ctrl-C\n"
    "  --count N          with --watch: end once N runs have ended\n"
    "  --settle SECONDS   with --watch: a board without serial number is a new one once\n"
    "                     its place stayed empty this long after its last run (default 3)\n"
    "  --jobs N           at most N runs at once (default: all)\n"
    "  --timeout SECONDS  end a run that has not ended within SECONDS\n"
    "  --report FILE      write one JSON line per port to FILE when the batch ends\n"
    "  --logs DIR         keep each run's console output in a file of its own in DIR\n"
    "  --check            say what update would send, and touch no port\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "  --                 the arguments after it are the upgrade file and port texts\n";

namespace {

bool ParseJobs(const std::string& text, std::size_t* jobs) {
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

// Seconds as a decimal number from 0 to 3600 ("3", "0.5").
bool ParseSeconds(const std::string& text, double* seconds) {
    if (text.empty() || text.size() > 12) return false;
    bool digits = false, point = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digits = true;
        } else {
            return false;
        }
    }
    if (!digits) return false;
    const double value = std::strtod(text.c_str(), nullptr);
    if (value > 3600) return false;
    *seconds = value;
    return true;
}

}  // namespace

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
        if (flag == "--help" || flag == "--version" || flag == "--check" || flag == "--watch") {
            (flag == "--help" ? o.help : flag == "--version" ? o.version : flag == "--check" ? o.check : o.watch) = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const std::size_t eq = flag.find('=');
        if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            hasValue = true;
        }
        if (flag != "--jobs" && flag != "--report" && flag != "--logs" && flag != "--timeout" && flag != "--count" &&
            flag != "--settle") {
            *error = "unknown option " + args[i] + " (a port text that begins with '-' goes after --)";
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                *error = flag + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (flag == "--settle") {
            if (!ParseSeconds(value, &o.settle)) {
                *error = "--settle needs a number of seconds from 0 to 3600, not '" + value + "'";
                return false;
            }
            o.settleGiven = true;
        } else if (flag == "--jobs" || flag == "--timeout" || flag == "--count") {
            std::size_t n = 0;
            if (!ParseJobs(value, &n) || (flag == "--timeout" && n > 1000000)) {
                *error = flag + " needs a positive number, not '" + value + "'";
                return false;
            }
            if (flag == "--jobs") {
                o.jobs = n;
            } else if (flag == "--count") {
                o.count = n;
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
    if (o.help || o.version) {
        *options = o;
        return true;
    }
    if (positional.empty()) {
        *error = "no upgrade file given";
        return false;
    }
    o.upgradeFile = positional[0];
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
        *error = o.watch ? "no usb: text given" : "no port text given";
        return false;
    }
    if (o.watch && o.check) {
        *error = "--check and --watch do not go together";
        return false;
    }
    if (!o.watch && (o.count != 0 || o.settleGiven)) {
        *error = std::string(o.count != 0 ? "--count" : "--settle") + " goes with --watch";
        return false;
    }
    if (o.watch)
        for (const std::string& port : o.ports) {
            UsbPattern pattern;
            if (!ParseUsbText(port.c_str(), &pattern)) {
                *error = "--watch takes usb: texts (usb:vid=0403,pid=6001, usb:location=1-1.6), not '" + port + "'";
                return false;
            }
        }
    *options = o;
    return true;
}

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

std::string WindowsDeviceKey(const std::string& devicePath) {
    std::string rest = devicePath;
    const std::string prefix = update::kDevicePrefix;
    for (char& c : rest) {
        if (c == '/') c = '\\';
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool device = rest.compare(0, prefix.size(), prefix) == 0;
    if (device) rest.erase(0, prefix.size());
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (!parts.empty()) {
        std::string& last = parts.back();
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
    }
    std::string key = device ? prefix : std::string();
    for (std::size_t i = 0; i < parts.size(); ++i) key += (i == 0 ? "" : "\\") + parts[i];
    return key;
}

bool SameDevice(const std::vector<std::string>& ports, bool firstRelease,
                const std::function<std::string(const std::string&)>& identity, std::string* first,
                std::string* second) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string id = identity(DevicePathOf(ports[i], firstRelease));
        if (id.empty()) continue;
        const auto found = seen.emplace(id, i);
        if (!found.second) {
            *first = ports[found.first->second];
            *second = ports[i];
            return true;
        }
    }
    return false;
}

}  // namespace many
