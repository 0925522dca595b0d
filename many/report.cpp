#include "many/report.h"

#include <cstdio>

namespace many {

bool ValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = Utf8Length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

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
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    out += '"';
    return out;
}

std::string UtcTime(double seconds) {
    // Whole milliseconds; the date from the count of days (proleptic Gregorian calendar).
    const long long ms = seconds > 0 ? static_cast<long long>(seconds * 1000 + 0.5) : 0;
    long long days = ms / 86400000;
    const long long inDay = ms % 86400000;
    days += 719468;  // from 1970-01-01 to 0000-03-01
    const long long era = days / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const long long month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year, month, day,
                  inDay / 3600000, inDay / 60000 % 60, inDay / 1000 % 60, inDay % 1000);
    return text;
}

std::string ReportLine(const Run& run, const std::string& imageSha256, const std::string& fileSha256, double now) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", run.Seconds(now));
    std::string line = "{\"port\":" + JsonString(run.port);
    if (run.hasIdentity || UsbIsName(run.port.c_str())) {
        // The board itself, as it was listed when its run started; null where it is not known.
        const UsbPort& board = run.identity;
        char hex[8];
        auto id = [&](unsigned short value) {
            std::snprintf(hex, sizeof hex, "%04x", value);
            return run.hasIdentity ? JsonString(hex) : std::string("null");
        };
        const bool serial = run.hasIdentity && board.hasSerial && board.serial[0] != '\0';
        line += ",\"serial\":" + (serial ? JsonString(board.serial) : std::string("null"));
        line += ",\"vid\":" + id(board.vid);
        line += ",\"pid\":" + id(board.pid);
        line += ",\"location\":" + (run.hasIdentity ? JsonString(board.location) : std::string("null"));
    }
    line += ",\"updated\":";
    line += run.updated() ? "true" : "false";
    line += ",\"exit_status\":" + (run.ended ? std::to_string(run.exitStatus) : std::string("null"));
    line += ",\"message\":" + JsonString(run.Message());
    line += ",\"percent\":" + std::to_string(run.reader.view().percent);
    line += ",\"started\":" + (run.started ? JsonString(UtcTime(run.startTime)) : std::string("null"));
    line += ",\"ended\":" + (run.ended ? JsonString(UtcTime(run.endTime)) : std::string("null"));
    line += ",\"seconds\":";
    line += seconds;
    line += ",\"log\":" + (run.log.empty() ? std::string("null") : JsonString(run.log));
    line += ",\"image_sha256\":" + JsonString(imageSha256);
    line += ",\"file_sha256\":" + JsonString(fileSha256);
    if (!run.logError.empty()) line += ",\"log_error\":" + JsonString(run.logError);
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

}  // namespace many
