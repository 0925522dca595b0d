#include "many/log_names.h"

#include <cctype>
#include <set>

#include "many/sha256.h"

namespace many {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool SafeByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

void AppendEncoded(std::string* out, unsigned char c) {
    static const char kDigits[] = "0123456789ABCDEF";
    *out += '%';
    *out += kDigits[c >> 4];
    *out += kDigits[c & 15];
}

constexpr std::size_t kStemLimit = 120;

// The names Windows opens as a device, whatever the extension: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, and COM and LPT with a digit 0..9 or a superscript digit (U+00B9, U+00B2, U+00B3,
// which Windows takes for digits; in UTF-8, as the program's arguments come). The stem is the
// part of a file name before its first dot; trailing blanks or dots count for nothing, as
// Windows drops them.
bool ReservedStem(std::string stem) {
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    const std::string s = Lower(stem);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$") return true;
    if (s.compare(0, 3, "com") != 0 && s.compare(0, 3, "lpt") != 0) return false;
    const std::string digit = s.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";
}

}  // namespace

bool WindowsDeviceName(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/:");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return ReservedStem(name.substr(0, name.find('.')));
}

std::vector<std::string> LogFileNames(const std::vector<std::string>& ports) {
    std::vector<std::string> names;
    std::set<std::string> taken;  // lower case
    for (const std::string& port : ports) {
        std::string stem;
        for (std::size_t i = 0; i < port.size(); ++i) {
            const auto c = static_cast<unsigned char>(port[i]);
            if (SafeByte(c) && !(i == 0 && c == '.')) {
                stem += static_cast<char>(c);
            } else {
                AppendEncoded(&stem, c);
            }
        }
        if (ReservedStem(stem.substr(0, stem.find('.')))) {
            const std::size_t dot = stem.find('.');
            const std::size_t last = (dot == std::string::npos ? stem.size() : dot) - 1;
            const auto c = static_cast<unsigned char>(stem[last]);
            std::string encoded;
            AppendEncoded(&encoded, c);
            stem.replace(last, 1, encoded);
        }
        if (stem.size() > kStemLimit) {
            std::size_t cut = kStemLimit - 20;
            while (cut > 0 && (stem[cut - 1] == '%' || (cut > 1 && stem[cut - 2] == '%'))) --cut;
            stem = stem.substr(0, cut) + "~" + Sha256Hex(port).substr(0, 16);
        }
        if (stem.empty()) stem = "~";  // the empty port text
        std::string name = stem + ".log";
        for (int n = 2; taken.count(Lower(name)) != 0; ++n) name = stem + "~" + std::to_string(n) + ".log";
        taken.insert(Lower(name));
        names.push_back(name);
    }
    return names;
}

}  // namespace many
