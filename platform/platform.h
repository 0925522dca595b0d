// The operating-system seam of update.
//
// On Windows the communications functions, Sleep and their records come from <windows.h>
// itself. Elsewhere this header declares the same names, records and constants, and the
// library `platform_posix` implements them over termios and poll. Tests link the program's
// core against a scripted fake of the same declarations instead.
#ifndef UPDATE_PLATFORM_PLATFORM_H
#define UPDATE_PLATFORM_PLATFORM_H

#include <cstdio>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The communications functions that the program calls go through a dispatch of the platform
// layer: network port names (rfc2217://, socket://) and their handles to its network port over
// Winsock, every other name and handle to the Win32 functions themselves.
#ifndef UPDATE_PLATFORM_WIN32_ITSELF
HANDLE UpdateCreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                         LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                         DWORD flagsAndAttributes, HANDLE templateFile);
BOOL UpdateSetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL UpdateSetCommState(HANDLE file, LPDCB dcb);
BOOL UpdateSetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL UpdateReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL UpdateWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL UpdatePurgeComm(HANDLE file, DWORD flags);
BOOL UpdateCloseHandle(HANDLE object);
#define CreateFileA UpdateCreateFileA
#define SetupComm UpdateSetupComm
#define SetCommState UpdateSetCommState
#define SetCommTimeouts UpdateSetCommTimeouts
#define ReadFile UpdateReadFile
#define WriteFile UpdateWriteFile
#define PurgeComm UpdatePurgeComm
#define CloseHandle UpdateCloseHandle
#endif  // UPDATE_PLATFORM_WIN32_ITSELF

#else  // POSIX

#include <cstdint>

typedef void* HANDLE;
typedef std::uint32_t DWORD;
typedef std::uint16_t WORD;
typedef std::uint8_t BYTE;
typedef int BOOL;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define DTR_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2
#define RTS_CONTROL_TOGGLE 3

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define MAXDWORD 0xFFFFFFFFu

// Same layout as the Windows record: 28 bytes, with the flags in one 32-bit bit-field word.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB must keep the Windows layout");

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL SetCommState(HANDLE file, DCB* dcb);
BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped);
BOOL PurgeComm(HANDLE file, DWORD flags);
BOOL CloseHandle(HANDLE object);
void Sleep(DWORD milliseconds);

#endif  // _WIN32

// The pause prompt: shows a prompt and returns once the operator has pressed a key. On Windows
// it is the command processor's "pause"; on POSIX the platform layer provides it.
void PausePrompt();

// Whether an opened stream is a folder rather than a file (POSIX opens a folder for reading;
// Windows refuses it at the opening).
bool StreamIsFolder(std::FILE* stream);

// Called first thing by the program: standard input, output and error that the program was
// started without are opened onto the null device, so that no file, port or socket that the
// run opens takes their place, and what is printed goes nowhere.
void OpenMissingStandardStreams();

#endif  // UPDATE_PLATFORM_PLATFORM_H
