// The network port: a TCP connection to a network serial server behind the communications
// functions, with the same promises as a serial port (see net_name.h for the names). The
// platform's dispatch hands it every name that NetIsName accepts and every handle that
// NetIsHandle accepts; its handles are records of its own table, never a device's.
#ifndef UPDATE_PLATFORM_NET_PORT_H
#define UPDATE_PLATFORM_NET_PORT_H

#include "platform/net_name.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "platform/platform.h"
#endif

// The bound of a connection attempt (every address of the name together), and of the
// COM-PORT negotiation with the line settings.
inline constexpr int kNetConnectTimeoutMs = 3000;
inline constexpr int kNetNegotiationTimeoutMs = 3000;
// socket://: a server that closes the connection within this time after the connect has
// refused it (it could not open its device, or serves another client).
inline constexpr int kNetRefusalGraceMs = 150;

bool NetIsHandle(HANDLE handle);

// Connects (and on rfc2217:// starts the Telnet negotiation); INVALID_HANDLE_VALUE when the
// name is malformed, does not resolve, nothing takes the connection, or the server refuses it.
HANDLE NetCreate(LPCSTR fileName);
BOOL NetSetupComm(HANDLE file);
// rfc2217://: sends the line settings and waits for the server's answers; socket://: the
// server's own settings stand.
BOOL NetSetCommState(HANDLE file, const DCB* dcb);
BOOL NetSetCommTimeouts(HANDLE file, const COMMTIMEOUTS* timeouts);
BOOL NetReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read);
BOOL NetWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written);
BOOL NetPurgeComm(HANDLE file, DWORD flags);
BOOL NetCloseHandle(HANDLE file);

#endif  // UPDATE_PLATFORM_NET_PORT_H
