// The simulated target for runs of the programs by another user: as the unprivileged user
// 65534 (through as_user, E2E_AS_USER) in a directory that user owns, or as the tests' own
// user. It plays with --start-over, so that one pseudo-terminal outlives a stopped or killed
// run and serves the next one, as a board emulator's port does.
#ifndef UPDATE_TESTS_SIGNALS_USER_SIM_H
#define UPDATE_TESTS_SIGNALS_USER_SIM_H

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builds.h"
#include "harness.h"

class UserSim : public e2e::Simulator {
public:
    UserSim(std::vector<std::string> flags, const e2e::Build& b, bool unprivileged = true)
        : e2e::Simulator(WithStartOver(std::move(flags)), b.LinkName(),
                         unprivileged ? std::vector<std::string>{E2E_AS_USER, "--"} : std::vector<std::string>{},
                         unprivileged ? OwnDirectory : [](const std::string&) {}) {}

    // Back to the firmware on the same pseudo-terminal, once the previous run has ended.
    bool StartOver() {
        Signal(SIGUSR1);
        return WaitForOutput("ready\nagain\n", 10000);
    }

private:
    static std::vector<std::string> WithStartOver(std::vector<std::string> flags) {
        flags.push_back("--start-over");
        return flags;
    }
    static void OwnDirectory(const std::string& dir) {
        if (geteuid() == 0 && chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << dir;
    }
};

#endif  // UPDATE_TESTS_SIGNALS_USER_SIM_H
