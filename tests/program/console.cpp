#include "console.h"

#include <cstdio>

namespace console {

// Written out, not built from the project version: a change of version that changed the banner
// fails every whole-output comparison.
const std::string kBanner = "update v1.0 - Copyright (C) 2026 The update authors\n\n";
const std::string kUsage =
    "usage: update <filename.ext> [-COMx] \n\n"
    "  filename.ext    File containing flash upgrade buffer.\n"
    "  -COM x          Communications port number, default 1 (COM1)\n\n";
const std::string kPause = "Press any key to continue . . . \n";
const std::string kPrompt = "Serial port number/name? ";
const std::string kFinal = "\rTransferring.. 100% done.  \n";

std::string DevicePath(const std::string& portText) { return "\\\\.\\" + portText; }

std::string Dump(const std::string& bytes) {
    std::string out;
    char hex[4];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X ", b);
        out += hex;
    }
    return out;
}

std::string Capture(const std::string& bytes, int count, const std::string& text) {
    return Dump(bytes) + std::to_string(count) + ": " + text;
}

std::string Progress(char spinner, int percent) {
    return "\r" + std::string(26, ' ') + "\rTransferring.. " + spinner + " " + std::to_string(percent) + "% done.";
}

std::string ProgressOnNewLine(char spinner, int percent) {
    return "\r" + std::string(24, ' ') + "\nTransferring.. " + spinner + " " + std::to_string(percent) + "% done.";
}

std::string Pattern(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += static_cast<char>('A' + i % 26);
    return out;
}

}  // namespace console
