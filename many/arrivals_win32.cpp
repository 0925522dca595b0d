// Windows: the configuration manager's device notifications (CM_Register_Notification, Windows
// 8 and later), looked up at run time so that the program still starts on Windows 7, where only
// the rescan each second sees arrivals. Any device interface that comes or goes makes the
// station list its ports again; the listing decides what it was.
#include "many/arrivals.h"

#include <windows.h>

#include <utility>

namespace many {

namespace {

// The configuration manager's names, as its documentation gives them; declared here because
// the function is looked up rather than linked.
using Notification = HANDLE;
enum NotifyFilterType { kFilterDeviceInterface = 0 };
constexpr DWORD kFilterAllInterfaceClasses = 0x1;
constexpr DWORD kSuccess = 0;  // CR_SUCCESS
constexpr int kMaxDeviceIdLength = 200;

struct NotifyFilter {
    DWORD cbSize;
    DWORD Flags;
    NotifyFilterType FilterType;
    DWORD Reserved;
    union {
        struct {
            GUID ClassGuid;
        } DeviceInterface;
        struct {
            HANDLE hTarget;
        } DeviceHandle;
        struct {
            WCHAR InstanceId[kMaxDeviceIdLength];
        } DeviceInstance;
    } u;
};

using NotifyCallback = DWORD(CALLBACK*)(Notification, PVOID context, int action, PVOID data, DWORD size);
using RegisterFunction = DWORD(WINAPI*)(NotifyFilter*, PVOID context, NotifyCallback, Notification*);
using UnregisterFunction = DWORD(WINAPI*)(Notification);

// The record as the system checks it: cbSize must be exactly this.
static_assert(sizeof(NotifyFilter) == 416, "CM_NOTIFY_FILTER is 416 bytes");

struct Subscription {
    std::function<void()> notify;
    Notification handle = nullptr;
    UnregisterFunction unregister = nullptr;
};

DWORD CALLBACK OnDeviceEvent(Notification, PVOID context, int, PVOID, DWORD) {
    static_cast<Subscription*>(context)->notify();
    return ERROR_SUCCESS;
}

}  // namespace

std::unique_ptr<ArrivalMonitor> OpenArrivalMonitor() {
    // cfgmgr32.dll from the system folder only, never from the current one.
    HMODULE library = LoadLibraryExA("cfgmgr32.dll", nullptr, 0x00000800 /* LOAD_LIBRARY_SEARCH_SYSTEM32 */);
    if (library == nullptr) return RescanOnlyMonitor();
    const auto registerNotification =
        reinterpret_cast<RegisterFunction>(reinterpret_cast<void*>(GetProcAddress(library, "CM_Register_Notification")));
    const auto unregisterNotification = reinterpret_cast<UnregisterFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "CM_Unregister_Notification")));
    if (registerNotification == nullptr || unregisterNotification == nullptr) return RescanOnlyMonitor();

    // The subscription lives as long as the monitor: the system calls it from its own threads.
    auto subscription = std::make_shared<Subscription>();
    subscription->unregister = unregisterNotification;
    return std::make_unique<NotifiedArrivals>(
        [subscription, registerNotification](std::function<void()> notify) {
            subscription->notify = std::move(notify);
            NotifyFilter filter;
            ZeroMemory(&filter, sizeof filter);
            filter.cbSize = sizeof filter;
            filter.Flags = kFilterAllInterfaceClasses;
            filter.FilterType = kFilterDeviceInterface;
            return registerNotification(&filter, subscription.get(), OnDeviceEvent, &subscription->handle) == kSuccess;
        },
        [subscription] {
            // Waits for callbacks in progress; never called from one.
            subscription->unregister(subscription->handle);
        });
}

}  // namespace many
