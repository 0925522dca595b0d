// The command line: an upgrade file name and optionally "-COM" followed by the port text; and
// the two requests that ask about the program instead of running it, --help and --version.
#ifndef UPDATE_UPDATER_COMMAND_LINE_H
#define UPDATE_UPDATER_COMMAND_LINE_H

namespace update {

// The usage text of a bad command line, printed with puts (which adds one more line end).
extern const char kUsage[];

struct CommandLine {
    bool usageError;       // no arguments at all, or a second file name
    const char* fileName;  // the upgrade file name, or nullptr when none was given
    const char* portText;  // the text after the last "-COM", or nullptr when none was given
};

// argv[0] is the program's name; the arguments follow it.
CommandLine ParseCommandLine(int argc, char** argv);

enum class InfoRequest { kNone, kHelp, kVersion, kList };

// "--help" (on Windows "/?" too), "--version" or "--list" as the one and only argument. Every other
// command line is a run as before: with other arguments beside it, "--help" is a file name, and
// a file really named "--help" is reached as "./--help".
InfoRequest InfoRequestOf(int argc, char** argv);

// What a request prints on standard output: the usage text followed by one line per form of
// the port text that this build takes on this system, or the program's name and version.
// (--list prints the machine's ports: PortListText.)
const char* InfoText(InfoRequest request);

}  // namespace update

#endif  // UPDATE_UPDATER_COMMAND_LINE_H
