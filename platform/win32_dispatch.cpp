// Windows side of the seam: the dispatch between the network port and the Win32
// communications functions themselves (see platform.h).
#define UPDATE_PLATFORM_WIN32_ITSELF
#include "platform/platform.h"
#include "platform/net_port.h"
#include "platform/usb_ports.h"
#include "platform/win32_hold.h"

HANDLE UpdateCreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                         LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                         DWORD flagsAndAttributes, HANDLE templateFile) {
    if (NetIsName(fileName)) return creationDisposition == OPEN_EXISTING ? NetCreate(fileName) : INVALID_HANDLE_VALUE;
    // A usb: name is looked up afresh at every opening, so a board that came back under another
    // COM number is found again; no match, or several, fails as a missing port does.
    char usbPort[4 + sizeof UsbPort::name] = "\\\\.\\";
    if (UsbIsName(fileName)) {
        if (!UsbResolve(fileName, ListPorts(), usbPort + 4, sizeof usbPort - 4)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        fileName = usbPort;
    }
    // One run per port name, also in the gap of the hand-over, when the port is closed.
    if (shareMode == 0 && !Win32Hold(fileName)) return INVALID_HANDLE_VALUE;
    return CreateFileA(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                       flagsAndAttributes, templateFile);
}

BOOL UpdateSetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    if (NetIsHandle(file)) return NetSetupComm(file);
    return SetupComm(file, inQueue, outQueue);
}

BOOL UpdateSetCommState(HANDLE file, LPDCB dcb) {
    if (NetIsHandle(file)) return NetSetCommState(file, dcb);
    return SetCommState(file, dcb);
}

BOOL UpdateSetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    if (NetIsHandle(file)) return NetSetCommTimeouts(file, timeouts);
    return SetCommTimeouts(file, timeouts);
}

BOOL UpdateReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    if (NetIsHandle(file)) return NetReadFile(file, buffer, toRead, read);
    return ReadFile(file, buffer, toRead, read, overlapped);
}

BOOL UpdateWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    if (NetIsHandle(file)) return NetWriteFile(file, buffer, toWrite, written);
    return WriteFile(file, buffer, toWrite, written, overlapped);
}

BOOL UpdatePurgeComm(HANDLE file, DWORD flags) {
    if (NetIsHandle(file)) return NetPurgeComm(file, flags);
    return PurgeComm(file, flags);
}

BOOL UpdateCloseHandle(HANDLE object) {
    if (NetIsHandle(object)) return NetCloseHandle(object);
    return CloseHandle(object);
}
