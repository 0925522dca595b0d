// A scripted stand-in for the device installation functions of platform/setupapi.h: a device
// tree and the COM port devices on it, set up by a test. Every call keeps Microsoft's
// documented rules (record sizes, buffer sizes and what a too small one gives, a registry
// value that need not end in a zero byte, keys and device sets to be released); a call that
// breaks one fails as on Windows and is noted in misuse.
#ifndef UPDATE_TESTS_FAKE_FAKE_SETUPAPI_H
#define UPDATE_TESTS_FAKE_FAKE_SETUPAPI_H

#include <string>
#include <vector>

namespace fake {

// A node of the device tree: its instance id, its parent (an index into nodes, -1: the root)
// and its location paths as REG_MULTI_SZ bytes (empty: none).
struct Node {
    std::string instanceId;
    int parent = -1;
    std::string locationPaths;
};

// A device of the COM port interface class, on node `node`.
struct ComPort {
    int node = -1;
    std::string portName;           // empty: no PortName value
    bool portNameTerminated = true;  // whether the stored value ends in its zero byte
    std::string friendlyName;
    std::string manufacturer;
    bool present = true;
};

class SetupApi {
public:
    static SetupApi& Get();
    void Reset();

    std::vector<Node> nodes;
    std::vector<ComPort> ports;
    std::vector<std::string> misuse;
    int openSets = 0;
    int openKeys = 0;
};

}  // namespace fake

#endif
