#include "platform/win32_hold.h"

#define UPDATE_PLATFORM_WIN32_ITSELF
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

// The port name this run holds and the handle of its object, kept open to the end. A board
// that comes back under another name is held there, and the old name is let go.
char g_heldName[MAX_PATH];
HANDLE g_held = nullptr;

}  // namespace

bool Win32HoldName(const char* fileName, char* out, std::size_t outSize) {
    static const char kPrefix[] = "\\\\.\\";
    const char* rest = std::strncmp(fileName, kPrefix, sizeof kPrefix - 1) == 0 ? fileName + sizeof kPrefix - 1 : fileName;
    const int n = std::snprintf(out, outSize, "Global\\update-port-%s", rest);
    if (n < 0 || static_cast<std::size_t>(n) >= outSize || *rest == '\0') return false;
    for (char* c = out + std::strlen("Global\\"); *c != '\0'; ++c) {
        if (*c == '\\') *c = '_';
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
    return true;
}

bool Win32Hold(const char* fileName) {
    char name[MAX_PATH];
    if (fileName == nullptr || !Win32HoldName(fileName, name, sizeof name)) return true;  // CreateFileA decides
    if (g_held != nullptr && std::strcmp(name, g_heldName) == 0) return true;
    // A mutex that this run's one thread owns: a second process may open it but not own it.
    // One left by a process that ended is abandoned, and taken.
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return GetLastError() != ERROR_ACCESS_DENIED;  // another user's run holds it
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return false;
    }
    if (g_held != nullptr) {
        ReleaseMutex(g_held);
        CloseHandle(g_held);
    }
    g_held = mutex;
    std::strcpy(g_heldName, name);
    return true;
}
