// Release on a fatal signal (POSIX): a run ended by any signal whose default action ends the
// process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
// SIGVTALRM, SIGPROF, and SIGABRT, SIGSEGV, SIGBUS with their core dump) first
// clears the exclusive flag (TIOCEXCL) of every terminal it holds, since the flag belongs to the
// terminal and would outlive the process, removes the run's lock files, and gives the console
// back the mode that the pause prompt changed. Then it ends by the same signal. A signal ignored at program start stays
// ignored. Everything the handler touches is set up before it can be needed, so it only makes
// async-signal-safe calls.
#ifndef UPDATE_PLATFORM_POSIX_RELEASE_H
#define UPDATE_PLATFORM_POSIX_RELEASE_H

#include <termios.h>

namespace posix_release {

// Installs the handler for those signals, once; later calls do nothing.
void Install();

// fd's exclusive flag is cleared if a fatal signal comes; call before setting the flag.
// False if every slot is taken (the caller then must not set the flag).
bool Hold(int fd);
// Forgets fd; call before closing it.
void Forget(int fd);

// The console (standard input) is in the pause prompt's key mode `keyMode`, and `saved`
// restores it; call before changing the mode. KeyModeLeft after restoring it. Meanwhile a stop
// (Ctrl-Z) gives the console its mode back for the shell, and the continuation (fg) sets the
// key mode again, since a shell restores its own mode when a job stops.
void KeyModeEntered(const termios& saved, const termios& keyMode);
void KeyModeLeft();

// path (a lock file of the run's) is removed when the program ends: at its normal end, or by a
// fatal signal before the handler ends it. False if every slot is taken or path does not fit.
bool RemoveAtEnd(const char* path);
// Removes path now, one that RemoveAtEnd was given.
void RemoveNow(const char* path);

}  // namespace posix_release

#endif  // UPDATE_PLATFORM_POSIX_RELEASE_H
