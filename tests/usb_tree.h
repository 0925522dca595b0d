// A sysfs tree and a /dev folder of a test's own, under one temporary folder, shaped as the
// kernel lays them out: USB devices with their attributes, their interfaces, and class/tty
// entries whose device link points into them. For the sysfs walk's unit tests, its fuzz target
// and the end-to-end tests that name the simulated target by a USB identity.
#ifndef UPDATE_TESTS_USB_TREE_H
#define UPDATE_TESTS_USB_TREE_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace usbtree {

namespace fs = std::filesystem;

// Where the USB devices of the tests hang: one host controller's root hub.
inline const std::string kHub = "devices/pci0000:00/0000:00:14.0/usb1";

class Tree {
public:
    Tree() {
        char pattern[] = "/tmp/usb-tree.XXXXXX";
        if (mkdtemp(pattern) != nullptr) root_ = pattern;
        fs::create_directories(root_ + "/sys/class/tty");
        fs::create_directories(root_ + "/dev");
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    std::string Sys() const { return root_ + "/sys"; }
    std::string Dev() const { return root_ + "/dev"; }

    // A file under the sysfs root, its folders made as needed.
    void File(const std::string& path, const std::string& content) const {
        fs::create_directories(fs::path(Sys() + "/" + path).parent_path());
        std::ofstream(Sys() + "/" + path, std::ios::binary) << content;
    }
    // A USB device: its attributes as the kernel writes them (serial only when given).
    void Device(const std::string& path, const char* vid, const char* pid, const char* serial,
                const char* manufacturer, const char* product, const char* interfaces) const {
        File(path + "/idVendor", std::string(vid) + "\n");
        File(path + "/idProduct", std::string(pid) + "\n");
        if (serial != nullptr) File(path + "/serial", std::string(serial) + "\n");
        File(path + "/manufacturer", std::string(manufacturer) + "\n");
        File(path + "/product", std::string(product) + "\n");
        File(path + "/bNumInterfaces", std::string(interfaces) + "\n");
    }
    void Interface(const std::string& path, const char* number) const {
        File(path + "/bInterfaceNumber", std::string(number) + "\n");
    }
    // A class/tty entry with its device link (relative, as sysfs has it; none when device is
    // empty) and its type when given (>= 0); its device node an empty file when node is true.
    void Tty(const std::string& name, const std::string& device, int type = -1, bool node = true) const {
        const std::string entry = Sys() + "/class/tty/" + name;
        fs::create_directories(entry);
        if (!device.empty()) {
            fs::create_directories(Sys() + "/" + device);
            fs::create_directory_symlink("../../../" + device, entry + "/device");
        }
        if (type >= 0) std::ofstream(entry + "/type") << type << "\n";
        if (node) std::ofstream(Dev() + "/" + name) << "";
    }
    // The device node of name as a symbolic link to target (a simulated target's terminal).
    void Node(const std::string& name, const std::string& target) const {
        std::error_code ignored;
        fs::remove(Dev() + "/" + name, ignored);
        fs::create_symlink(target, Dev() + "/" + name);
    }
    // The tty gone: its class entry and its device node.
    void Remove(const std::string& name) const {
        std::error_code ignored;
        fs::remove_all(Sys() + "/class/tty/" + name, ignored);
        fs::remove(Dev() + "/" + name, ignored);
    }

private:
    std::string root_;
};

}  // namespace usbtree

#endif  // UPDATE_TESTS_USB_TREE_H
