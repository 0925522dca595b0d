#include "serial/serial_port.h"

#include <cstring>

#include "profiles/profile.h"

namespace update {

namespace {

constexpr DWORD kQueueSize = 1024;

// The line settings, built from an all-zero record: the port's present settings are never read.
DCB LineSettings(std::uint32_t baudRate) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baudRate;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return dcb;
}

}  // namespace

SerialPort::SerialPort() : handle(INVALID_HANDLE_VALUE), path() {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Open(const char* portText, std::uint32_t baudRate, std::uint32_t timeoutMs) {
    if (handle != INVALID_HANDLE_VALUE) return false;

    // A name that does not fit whole fails like a port that does not exist: nothing is opened.
    if (!profile::StorePath(path, portText)) return false;
    char scratch[profile::kDevicePathSize];
    const char* devicePath = profile::DevicePath(path, scratch);

    // Share mode 0: nobody else may hold the port while this program does. No overlapped mode.
    handle = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;

    DCB dcb = LineSettings(baudRate);
    if (!SetupComm(handle, kQueueSize, kQueueSize) || !SetCommState(handle, &dcb) ||
        !SetTimeouts(timeoutMs)) {
        Close();
        return false;
    }
    return true;
}

bool SerialPort::SetTimeouts(std::uint32_t timeoutMs) {
    if (handle == INVALID_HANDLE_VALUE) return false;
    COMMTIMEOUTS timeouts = profile::ReadTimeouts(timeoutMs);
    return SetCommTimeouts(handle, &timeouts) != 0;
}

bool SerialPort::Write(const void* data, std::uint32_t count) {
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    return WriteFile(handle, data, count, &written, nullptr) != 0 && written == count;
}

std::uint32_t SerialPort::Read(void* buffer, std::uint32_t count) {
    if (handle == INVALID_HANDLE_VALUE) return 0;
    DWORD read = 0;
    if (!ReadFile(handle, buffer, count, &read, nullptr)) return 0;
    return read <= count ? read : count;
}

bool SerialPort::Purge() {
    if (handle == INVALID_HANDLE_VALUE) return false;
    return PurgeComm(handle, PURGE_TXCLEAR | PURGE_RXCLEAR) != 0;
}

void SerialPort::Close() {
    if (handle != INVALID_HANDLE_VALUE) (void)CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

}  // namespace update
