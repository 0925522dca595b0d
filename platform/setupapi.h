// The device installation functions that the port list on Windows calls (SetupAPI and the
// configuration manager), and the registry reads beside them.
//
// On Windows these are the system's own. Elsewhere this header declares the same names,
// records and constants, so that the Windows port list (usb_list_win32.cpp) also builds on
// POSIX against a fake of them (tests/fake/fake_setupapi.cpp) that keeps Microsoft's
// documented rules. All of them exist on Windows 7; nothing newer is called.
#ifndef UPDATE_PLATFORM_SETUPAPI_H
#define UPDATE_PLATFORM_SETUPAPI_H

#ifdef _WIN32

#include "platform/platform.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#else  // POSIX: for the tests

#include <cstdint>

#include "platform/platform.h"

typedef void* HDEVINFO;
typedef void* HKEY;
typedef void* HWND;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef ULONG* PULONG;
typedef std::uintptr_t ULONG_PTR;
typedef BYTE* PBYTE;
typedef char* PSTR;
typedef const char* PCSTR;
typedef DWORD REGSAM;
typedef DWORD DEVINST;
typedef DEVINST* PDEVINST;
typedef DWORD CONFIGRET;
typedef DWORD* PDWORD;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u
#define SPDRP_HARDWAREID 0x00000001u
#define SPDRP_MFG 0x0000000Bu
#define SPDRP_FRIENDLYNAME 0x0000000Cu
#define DICS_FLAG_GLOBAL 0x00000001u
#define DIREG_DEV 0x00000001u
#define KEY_READ 0x00020019u
#define REG_SZ 1u
#define REG_MULTI_SZ 7u
#define ERROR_SUCCESS 0
#define ERROR_INVALID_DATA 13u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_INVALID_USER_BUFFER 1784u
#define CR_SUCCESS 0u
#define CR_INVALID_POINTER 0x00000003u
#define CR_NO_SUCH_DEVNODE 0x0000000Du
#define CR_BUFFER_SMALL 0x0000001Au
#define CR_NO_SUCH_VALUE 0x00000025u
#define CM_DRP_LOCATION_PATHS 0x00000024u
#define MAX_DEVICE_ID_LEN 200

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD regType,
                                       PBYTE buffer, DWORD size, PDWORD required);
HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD scope, DWORD profile, DWORD keyType,
                          REGSAM access);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size);
LONG RegCloseKey(HKEY key);
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags);
CONFIGRET CM_Get_Device_IDA(DEVINST node, PSTR buffer, ULONG length, ULONG flags);
CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG type, void* buffer, PULONG length,
                                            ULONG flags);
DWORD GetLastError();

#endif  // _WIN32

#endif  // UPDATE_PLATFORM_SETUPAPI_H
