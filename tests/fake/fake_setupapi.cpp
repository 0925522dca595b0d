#include "tests/fake/fake_setupapi.h"

#include <algorithm>
#include <cstring>

#include "platform/setupapi.h"

namespace fake {

SetupApi& SetupApi::Get() {
    static SetupApi api;
    return api;
}

void SetupApi::Reset() { *this = SetupApi(); }

}  // namespace fake

namespace {

// GUID_DEVINTERFACE_COMPORT, the one class the fake holds devices of.
const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

DWORD g_lastError = 0;
char g_setToken;  // the one device set handed out; key handles point into the ports

fake::SetupApi& Api() { return fake::SetupApi::Get(); }

BOOL Fail(DWORD error, const char* misuse = nullptr) {
    g_lastError = error;
    if (misuse != nullptr) Api().misuse.push_back(misuse);
    return FALSE;
}

// The present ports, in the order the set enumerates them.
std::vector<int> Present() {
    std::vector<int> present;
    for (std::size_t i = 0; i < Api().ports.size(); ++i) {
        if (Api().ports[i].present) present.push_back(static_cast<int>(i));
    }
    return present;
}

// The port of a device record the set gave, or nullptr (noted) for a record it did not give.
fake::ComPort* PortOf(HDEVINFO set, PSP_DEVINFO_DATA data) {
    if (set != &g_setToken || Api().openSets == 0) {
        Api().misuse.push_back("a device set that is not open");
        return nullptr;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        Api().misuse.push_back("a device record without its size");
        return nullptr;
    }
    for (fake::ComPort& port : Api().ports) {
        if (port.present && static_cast<DWORD>(port.node + 1) == data->DevInst) return &port;
    }
    Api().misuse.push_back("a device record the set did not give");
    return nullptr;
}

const fake::Node* NodeOf(DEVINST node) {
    if (node == 0 || node > Api().nodes.size()) return nullptr;
    return &Api().nodes[node - 1];
}

// Copies a value into a caller's buffer by the registry's rules: size in, size out.
BOOL GiveBytes(const std::string& value, DWORD type, PDWORD regType, PBYTE buffer, DWORD size, PDWORD required) {
    if (buffer == nullptr && size != 0) return Fail(ERROR_INVALID_USER_BUFFER, "a size without a buffer");
    if (regType != nullptr) *regType = type;
    if (required != nullptr) *required = static_cast<DWORD>(value.size());
    if (size < value.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), value.size());
    return TRUE;
}

}  // namespace

DWORD GetLastError() { return g_lastError; }

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags) {
    (void)enumerator;
    (void)parent;
    if (classGuid == nullptr || std::memcmp(classGuid, &kComPort, sizeof kComPort) != 0 ||
        (flags & DIGCF_DEVICEINTERFACE) == 0 || (flags & DIGCF_PRESENT) == 0) {
        Api().misuse.push_back("not the present devices of the COM port interface class");
        g_lastError = ERROR_INVALID_DATA;
        return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
    }
    ++Api().openSets;
    return &g_setToken;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
    if (set != &g_setToken || Api().openSets == 0) return Fail(ERROR_INVALID_DATA, "a device set that is not open");
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER, "a device record without its size");
    }
    const std::vector<int> present = Present();
    if (index >= present.size()) return Fail(ERROR_NO_MORE_ITEMS);
    data->DevInst = static_cast<DWORD>(Api().ports[present[index]].node + 1);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD regType,
                                       PBYTE buffer, DWORD size, PDWORD required) {
    fake::ComPort* port = PortOf(set, data);
    if (port == nullptr) return Fail(ERROR_INVALID_DATA);
    std::string value;
    if (property == SPDRP_FRIENDLYNAME) value = port->friendlyName;
    else if (property == SPDRP_MFG) value = port->manufacturer;
    if (value.empty()) return Fail(ERROR_INVALID_DATA);
    return GiveBytes(value + std::string(1, '\0'), REG_SZ, regType, buffer, size, required);
}

HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD scope, DWORD profile, DWORD keyType,
                          REGSAM access) {
    fake::ComPort* port = PortOf(set, data);
    if (port == nullptr || scope != DICS_FLAG_GLOBAL || profile != 0 || keyType != DIREG_DEV || (access & KEY_READ) != KEY_READ) {
        if (port != nullptr) Api().misuse.push_back("not the device's hardware key for reading");
        g_lastError = ERROR_INVALID_DATA;
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    ++Api().openKeys;
    return port;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (set != &g_setToken || Api().openSets == 0) return Fail(ERROR_INVALID_DATA, "a device set that is not open");
    --Api().openSets;
    return TRUE;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size) {
    auto* port = static_cast<fake::ComPort*>(key);
    if (Api().openKeys == 0 || port < Api().ports.data() || port >= Api().ports.data() + Api().ports.size()) {
        Api().misuse.push_back("a key that is not open");
        return static_cast<LONG>(ERROR_INVALID_DATA);
    }
    if (reserved != nullptr) {
        Api().misuse.push_back("lpReserved must be NULL");
        return static_cast<LONG>(ERROR_INVALID_DATA);
    }
    if (data != nullptr && size == nullptr) {
        Api().misuse.push_back("data without its size");
        return static_cast<LONG>(ERROR_INVALID_DATA);
    }
    if (name == nullptr || std::strcmp(name, "PortName") != 0 || port->portName.empty()) return 2;  // ERROR_FILE_NOT_FOUND
    const std::string value = port->portName + (port->portNameTerminated ? std::string(1, '\0') : std::string());
    if (type != nullptr) *type = REG_SZ;
    if (size == nullptr) return ERROR_SUCCESS;
    const bool fits = *size >= value.size();
    const DWORD room = *size;
    *size = static_cast<DWORD>(value.size());
    if (data == nullptr) return ERROR_SUCCESS;
    if (!fits) return ERROR_MORE_DATA;
    std::memcpy(data, value.data(), value.size());
    // Whatever lies beyond the value in the caller's buffer stays as it was: fill it so that a
    // reader who counts on a zero byte there finds none.
    std::memset(data + value.size(), 'X', room - value.size());
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    (void)key;
    if (Api().openKeys == 0) {
        Api().misuse.push_back("a key closed twice");
        return static_cast<LONG>(ERROR_INVALID_DATA);
    }
    --Api().openKeys;
    return ERROR_SUCCESS;
}

CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags) {
    if (parent == nullptr || flags != 0) return CR_INVALID_POINTER;
    const fake::Node* n = NodeOf(node);
    if (n == nullptr || n->parent < 0) return CR_NO_SUCH_DEVNODE;
    *parent = static_cast<DEVINST>(n->parent + 1);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST node, PSTR buffer, ULONG length, ULONG flags) {
    if (buffer == nullptr || flags != 0) return CR_INVALID_POINTER;
    const fake::Node* n = NodeOf(node);
    if (n == nullptr) return CR_NO_SUCH_DEVNODE;
    // The id is copied as far as it goes; its zero byte only when there is room for it.
    const std::size_t copied = std::min<std::size_t>(n->instanceId.size(), length);
    std::memcpy(buffer, n->instanceId.data(), copied);
    if (copied < length) buffer[copied] = '\0';
    return n->instanceId.size() < length ? CR_SUCCESS : CR_BUFFER_SMALL;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG type, void* buffer, PULONG length,
                                            ULONG flags) {
    if (length == nullptr || flags != 0 || (buffer == nullptr && *length != 0)) return CR_INVALID_POINTER;
    const fake::Node* n = NodeOf(node);
    if (n == nullptr) return CR_NO_SUCH_DEVNODE;
    if (property != CM_DRP_LOCATION_PATHS || n->locationPaths.empty()) return CR_NO_SUCH_VALUE;
    if (type != nullptr) *type = REG_MULTI_SZ;
    const bool fits = *length >= n->locationPaths.size();
    *length = static_cast<ULONG>(n->locationPaths.size());
    if (!fits) return CR_BUFFER_SMALL;
    std::memcpy(buffer, n->locationPaths.data(), n->locationPaths.size());
    return CR_SUCCESS;
}
