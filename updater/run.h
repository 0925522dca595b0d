// The run driver: one pass from console set-up to the end of the run, which always goes through
// one row of the outcome table. Returns the exit status, 0 or -1.
#ifndef UPDATE_UPDATER_RUN_H
#define UPDATE_UPDATER_RUN_H

namespace update {

int RunUpdate(int argc, char** argv);

}  // namespace update

#endif  // UPDATE_UPDATER_RUN_H
