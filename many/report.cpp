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

}  // namespace many
