// The two programs that end-to-end tests run, and how each reaches the simulator's port.
#ifndef UPDATE_TESTS_E2E_BUILDS_H
#define UPDATE_TESTS_E2E_BUILDS_H

#include <ostream>
#include <string>

#include "console.h"
#include "harness.h"

namespace e2e {

struct Build {
    const char* name;
    bool firstRelease;

    std::string Program() const { return firstRelease ? UpdateFirstReleasePath() : UpdatePath(); }
    // The first release takes a port text holding "COM" as the port name itself.
    std::string LinkName() const { return firstRelease ? "COM-sim" : "ttysim"; }
    // How the program names the port in its messages.
    std::string Label(const Simulator& sim) const {
        return firstRelease ? sim.link() : console::DevicePath(sim.link());
    }
};

inline void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

}  // namespace e2e

#endif  // UPDATE_TESTS_E2E_BUILDS_H
