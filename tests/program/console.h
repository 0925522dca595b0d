// The program's console output, composed piece by piece for byte-exact comparisons.
#ifndef UPDATE_TESTS_PROGRAM_CONSOLE_H
#define UPDATE_TESTS_PROGRAM_CONSOLE_H

#include <string>

namespace console {

extern const std::string kBanner;
extern const std::string kUsage;
extern const std::string kPause;
extern const std::string kPrompt;
extern const std::string kFinal;

// "\\.\" followed by the port text, as the current build shows a link path.
std::string DevicePath(const std::string& portText);
// Each byte as "%02X ".
std::string Dump(const std::string& bytes);
// A capture's dump and its "%d: %s" summary with the text given.
std::string Capture(const std::string& bytes, int count, const std::string& text);
// The current build's progress line, and the first release's.
std::string Progress(char spinner, int percent);
std::string ProgressOnNewLine(char spinner, int percent);
// The pattern that simtarget's --boot-reply-count sends: byte i is 'A' + i % 26.
std::string Pattern(int count);

}  // namespace console

#endif
