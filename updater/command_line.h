// The command line: an upgrade file name and optionally "-COM" followed by the port text.
#ifndef UPDATE_UPDATER_COMMAND_LINE_H
#define UPDATE_UPDATER_COMMAND_LINE_H

namespace update {

struct CommandLine {
    bool usageError;       // no arguments at all, or a second file name
    const char* fileName;  // the upgrade file name, or nullptr when none was given
    const char* portText;  // the text after the last "-COM", or nullptr when none was given
};

// argv[0] is the program's name; the arguments follow it.
CommandLine ParseCommandLine(int argc, char** argv);

}  // namespace update

#endif  // UPDATE_UPDATER_COMMAND_LINE_H
