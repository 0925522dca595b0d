// Windows side of the seam: the communications functions and Sleep are the system's own;
// only the pause prompt needs a definition.
#define UPDATE_PLATFORM_WIN32_ITSELF
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

void PausePrompt() {
    // The command processor's own "pause": its text in the system's language, and a wait for
    // one key. It is taken from the system folder by its full path, never through COMSPEC or a
    // search, which would look in the current folder first. Handles are inherited as the C
    // library's system() does, so a redirected standard input or output stays redirected.
    char path[MAX_PATH + 16];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    std::memcpy(path + length, "\\cmd.exe", sizeof "\\cmd.exe");

    char commandLine[] = "cmd.exe /c pause";
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    std::fflush(stdout);
    if (!CreateProcessA(path, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return;
    // Its result is of no interest: the prompt only keeps the console window readable.
    (void)WaitForSingleObject(process.hProcess, INFINITE);
    (void)CloseHandle(process.hThread);
    (void)CloseHandle(process.hProcess);
}

bool StreamIsFolder(std::FILE* stream) {
    (void)stream;  // the opening of a folder has failed already
    return false;
}

void OpenMissingStandardStreams() {
    // A standard handle that the program was started without: its stream reads as at its end
    // and takes what is printed without a failure.
    const struct {
        DWORD which;
        std::FILE* stream;
        const char* mode;
    } streams[] = {{STD_INPUT_HANDLE, stdin, "r"}, {STD_OUTPUT_HANDLE, stdout, "w"}, {STD_ERROR_HANDLE, stderr, "w"}};
    for (const auto& s : streams) {
        const HANDLE handle = GetStdHandle(s.which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) (void)std::freopen("NUL", s.mode, s.stream);
    }
}
