// One run per device (POSIX). Before a port's device is opened, the run checks that it may use
// it and takes its hold, which lasts until the process ends: it outlives the close of the
// hand-over, so that no other program takes the board in the gap before the reopening.
//
// - The hold is on the device itself, named by its number, whatever path leads to it (a link
//   in /dev/serial/by-id/ and its /dev/ttyUSB0 are one device): an flock on the lock file
//   update-device-<major>-<minor>-<node>.lock in the lock folder (/run/lock, else /var/lock,
//   else /tmp), where <node> tells this device node from one made anew for the same number.
//   The kernel drops it with the process, however the process ends; the run removes the file.
// - UUCP lock files as serial programs of Linux use them (minicom, cu): LCK..<name> in
//   /run/lock, and in /var/lock where that is another folder, where <name> is the path of the
//   device node after /dev/, links resolved, each "/" written as "_" (LCK..ttyUSB0,
//   LCK..pts_3). One that names a living process refuses the device; one whose process is gone
//   is replaced. The run's own holds its PID and is removed when the run ends (normally or by
//   a signal that the release handler sees). A folder that the user cannot write is passed by.
// - The program's own terminal is never a port: /dev/tty and the devices of standard input,
//   output and error are refused.
#ifndef UPDATE_PLATFORM_POSIX_HOLD_H
#define UPDATE_PLATFORM_POSIX_HOLD_H

#include <sys/types.h>

#include <cstddef>

namespace posix_hold {

// Whether this run may open the device that path leads to, its hold taken if so. False for a
// path that leads to no character device, to the program's own terminal, to a device that
// another run holds, or to one whose UUCP lock file names a living process.
bool Take(const char* path);

// The UUCP lock file name of the device node at realPath: "LCK.." and the path after "/dev/"
// (after "/" for a node elsewhere) with each "/" written as "_". False when it does not fit.
bool UucpLockName(const char* realPath, char* out, std::size_t outSize);

// The process that a UUCP lock file's bytes name: ASCII digits (blanks before them, and after
// them a line end or a blank and more words allowed), or 4 bytes of a binary PID; 0 when they
// name none.
pid_t UucpLockOwner(const char* bytes, std::size_t count);

}  // namespace posix_hold

#endif  // UPDATE_PLATFORM_POSIX_HOLD_H
