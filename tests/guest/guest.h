// A small Linux guest in QEMU with an emulated FTDI adapter (usb-serial behind qemu-xhci) whose
// far end is the simulated target on the host.
//
// The guest runs tests/guest/init: it loads the USB serial modules, waits for /dev/ttyUSB0 and
// then runs the shell scripts sent on its second serial port, answering each with the script's
// output and exit status. The adapter is unplugged and plugged in again through QMP.
//
// QEMU holds the simulator's pseudo-terminal open from start to end, so the simulator cannot
// see the guest open the port; the reset request that the driver sends at every opening shows
// in QEMU's trace (-trace usb_serial_*), which Guest relays to simtarget --openings once
// the program has set the line up (see Guest::TellDtr).
#ifndef UPDATE_TESTS_GUEST_GUEST_H
#define UPDATE_TESTS_GUEST_GUEST_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace guest {

// Kernel, initramfs and accelerator, from UPDATE_GUEST_KERNEL, UPDATE_GUEST_INITRD and
// UPDATE_GUEST_ACCEL ("kvm" or "tcg", default "tcg").
struct Setup {
    std::string kernel;
    std::string initrd;
    std::string accel;
    static Setup FromEnvironment();
};

// What a script sent to the guest gave.
struct Reply {
    bool ok = false;  // an answer came within the bound
    int status = -1;
    std::string out;  // its standard output and error
};

// One adapter state as the driver set it: what the trace shows from one opening to the next.
struct Line {
    long baud = 0;
    std::string data;  // "parity N, data bits 8, stop bits 1"
    int flow = -1;     // the flow control index; 0: none
    int dtr = -1;      // 1 on, 0 off, -1 never set
    int rts = -1;
    int latency = -1;  // the adapter's latency timer as last written; -1: never on this adapter
};

// The far end of an extra adapter: a pseudo-terminal of the test's own whose other side QEMU
// opens, keeping every byte the guest sends through that adapter.
class PtyEnd {
public:
    PtyEnd();
    ~PtyEnd();
    PtyEnd(const PtyEnd&) = delete;
    PtyEnd& operator=(const PtyEnd&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }  // the side QEMU opens
    std::string Received() const;                        // every byte so far

private:
    void Pump();
    int master_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
    mutable std::mutex mutex_;
    std::string received_;
};

// Where the adapters sit: QEMU's xHCI has four USB 2 ports (1 to 4); "4.2" is port 2 of a hub
// at port 4. The guest names a device by the same path after its bus: port 2 is "1-2", hub
// port 4.2 is "1-4.2".
struct Options {
    std::string serial = "FT1GUEST";  // the serial number of the adapter of the simulator
    std::string port = "1";           // its port
    std::vector<std::string> hubs;    // a usb-hub at each of these ports, from the start
};

// Shell functions for scripts in the guest that look adapters up by their serial number:
// "ttyof SERIAL" prints the tty of the adapter with that serial number (nothing when there is
// none), "waittty SERIAL" waits up to 10 s for it and prints it (status 1 when it never came),
// "gonetty SERIAL" waits up to 10 s until no tty has it.
extern const char kUsbPrelude[];

class Guest {
public:
    // Starts simtarget with `simFlags` (and --openings), then QEMU; waits for the guest.
    Guest(const Setup& setup, const std::vector<std::string>& simFlags, int bootTimeoutMs = 60000,
          const Options& options = Options());
    ~Guest();
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    bool ok() const { return ready_; }
    const std::string& error() const { return error_; }
    e2e::Simulator& sim() { return *sim_; }

    // Runs `script` with /bin/sh in the guest; waits at most `timeoutMs` for its answer.
    Reply Run(const std::string& script, int timeoutMs = 60000);
    // The same in two steps, for a host that acts while the script runs.
    bool Send(const std::string& script);
    Reply Wait(int timeoutMs);

    // device_del of the adapter, waiting until the guest has let it go; device_add of a new
    // one on the same pseudo-terminal.
    bool Unplug(std::string* why);
    bool Plug(std::string* why);

    // Another FTDI adapter, plugged at run time at `port` with serial number `serial`, its far
    // end `farEnd` (a PtyEnd's path, or another simulator's link; it must exist). `id` names
    // it for RemoveAdapter. Plugging returns at once: the guest's tty comes some 0.4 s later
    // (WaitTty, or waittty in a script).
    bool AddAdapter(const std::string& id, const std::string& serial, const std::string& port,
                    const std::string& farEnd, std::string* why);
    // device_del of that adapter, waiting until the guest has let it go, then its far end let go.
    bool RemoveAdapter(const std::string& id, std::string* why);
    // The guest's tty ("ttyUSB1") of the adapter with that serial number, once it is there;
    // empty after timeoutMs. Runs a script: not while another one runs. From then on the
    // trace's lines of an extra adapter found so are no openings of the simulator's adapter
    // (until an adapter is removed, when its address may pass to another).
    std::string WaitTty(const std::string& serial, int timeoutMs = 10000);

    // Waits for the line "@@note NOTE" that a running script writes to /dev/ttyS1.
    bool WaitNote(const std::string& note, int timeoutMs);
    // Tells the simulator of an opening, and DTR raised, that did not happen.
    void TellOpening();

    // The guest's openings of the adapter seen so far, and the adapter's state after each.
    int Openings() const;
    std::vector<Line> Lines() const;
    std::string Trace() const;    // QEMU's trace
    std::string Console() const;  // the guest kernel's messages
    bool WaitOpenings(int count, int timeoutMs) const;

private:
    bool Connect(const std::string& path, int* fd, int timeoutMs);
    bool ReadLine(int fd, std::string* buffer, std::string* line, int timeoutMs);
    bool Qmp(const std::string& command, const std::string& awaitEvent, std::string* why);
    void Relay();
    void Tell(const char* line);  // to the simulator's --openings
    void TellDtr();

    e2e::TempDir dir_;  // the sockets, the openings pipe, the console log
    std::unique_ptr<e2e::Simulator> sim_;
    std::unique_ptr<e2e::Process> qemu_;
    int ctl_ = -1;
    int qmp_ = -1;
    int openings_ = -1;
    int trace_fd_ = -1;
    std::string ctlBuffer_;
    std::string qmpBuffer_;
    int nextId_ = 1;
    Options options_;
    int pendingId_ = 0;
    bool ready_ = false;
    std::string error_;

    std::atomic<bool> stop_{false};
    std::thread relay_;
    mutable std::mutex mutex_;
    std::string trace_;
    std::vector<Line> lines_;
    std::vector<std::string> extraDevices_;  // "dev BUS:ADDRESS " of the extra adapters WaitTty found
    bool unplugged_ = false;
    double dtrAt_ = 0;  // DTR not yet told to the simulator since the opening: when to tell it anyway
};

std::string Base64(const std::string& bytes);
std::string FromBase64(const std::string& text);

}  // namespace guest

#endif
