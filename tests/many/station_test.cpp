// update-many --watch end to end: boards come and go in a sysfs tree of the test's own, whose
// device nodes are simulated targets. The tree sends no kernel events, so every arrival here is
// one that the rescan each second finds.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/usb_tree.h"

namespace {

const char kImage[] =
    "01 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23\n"
    "00 A0 B0 C0 D0\n";

// The station's port list is the tree's from here on.
class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("UPDATE_TEST_SYSFS_ROOT", tree_.Sys().c_str(), 1);
        setenv("UPDATE_TEST_DEV_ROOT", tree_.Dev().c_str(), 1);
        image_ = work_.WriteFile("image.txt", kImage);
        report_ = work_.File("report.jsonl");
    }
    void TearDown() override {
        unsetenv("UPDATE_TEST_SYSFS_ROOT");
        unsetenv("UPDATE_TEST_DEV_ROOT");
    }

    // A simulated board behind an adapter at hub port `port` (vendor `vid`), as ttyUSB<port>.
    e2e::Simulator& Plug(int port, const char* serial, const char* vid = "0403",
                         const std::vector<std::string>& flags = {"--boot-reply", "4F 4B 0D 0A"}) {
        sims_.push_back(std::make_unique<e2e::Simulator>(flags));
        EXPECT_TRUE(sims_.back()->ok()) << sims_.back()->error();
        PlugAgain(port, serial, vid, *sims_.back());
        return *sims_.back();
    }
    void PlugAgain(int port, const char* serial, const char* vid, const e2e::Simulator& sim) {
        const std::string device = usbtree::kHub + "/1-" + std::to_string(port);
        const std::string interface = device + "/1-" + std::to_string(port) + ":1.0";
        const std::string name = "ttyUSB" + std::to_string(port);
        tree_.Device(device, vid, "6001", serial, "FTDI", "FT232R USB UART", " 1");
        tree_.Interface(interface, "00");
        tree_.Tty(name, interface + "/" + name, -1, false);
        tree_.Node(name, sim.link());
    }
    void Unplug(int port) {
        tree_.Remove("ttyUSB" + std::to_string(port));
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    usbtree::Tree tree_;
    e2e::TempDir work_;
    std::string image_;
    std::string report_;
    std::vector<std::unique_ptr<e2e::Simulator>> sims_;
};

// Started with no board; three boards plugged two seconds apart, each with its restart into
// the loader (its terminal gone for a moment), and one of another vendor: --count 3 ends the
// session once the three have their image, each exactly once; the fourth is never touched.
TEST_F(StationTest, CountEndsAfterThreeBoards) {
    e2e::Process station(MANY_UPDATE_MANY,
                         {"--watch", "--count", "3", "--report", report_, image_, "usb:vid=0403,pid=6001"});
    ASSERT_TRUE(station.ok()) << station.error();
    const std::vector<std::string> restart = {"--boot-reply", "4F 4B 0D 0A", "--restart-gone", "300"};
    e2e::Simulator& other = Plug(9, "OTHER", "2341");
    for (int i = 0; i < 3; ++i) {
        e2e::SleepMs(i == 0 ? 500 : 2000);
        Plug(i + 1, ("BOARD" + std::to_string(i)).c_str(), "0403", restart);
    }
    const e2e::RunResult r = station.Wait(90000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (std::size_t i = 1; i < sims_.size(); ++i)
        EXPECT_EQ(e2e::Hex(sims_[i]->Received()), e2e::Hex(e2e::ExpectedTransfer(kImage))) << sims_[i]->link();
    EXPECT_EQ(other.Received(), "");
    const std::vector<std::string> lines = Lines(work_.ReadFile("report.jsonl"));
    ASSERT_EQ(lines.size(), 3u) << work_.ReadFile("report.jsonl");
    for (int i = 0; i < 3; ++i) {
        const std::string serial = "BOARD" + std::to_string(i);
        int found = 0;
        for (const std::string& line : lines)
            if (line.find("\"serial\":\"" + serial + "\",\"vid\":\"0403\",\"pid\":\"6001\",\"location\":\"1-" +
                          std::to_string(i + 1) + "\"") != std::string::npos) {
                ++found;
                EXPECT_NE(line.find("\"port\":\"usb:serial=" + serial + "\""), std::string::npos) << line;
                EXPECT_NE(line.find("\"updated\":true"), std::string::npos) << line;
            }
        EXPECT_EQ(found, 1) << serial << "\n" << work_.ReadFile("report.jsonl");
    }
    EXPECT_EQ(Lines(r.out).back(), "3 of 3 targets updated.") << r.out;
}

// A board with a serial number plugged again after its success is skipped; one without is
// known by its place, and back there sooner than --settle it is not flashed again; SIGTERM
// ends the session with exit status 0 and one report line per run.
TEST_F(StationTest, OncePerBoard) {
    e2e::Process station(MANY_UPDATE_MANY,
                         {"--watch", "--settle", "3", "--report", report_, image_, "usb:vid=0403"});
    ASSERT_TRUE(station.ok()) << station.error();
    // Boards that stay after their run (the simulator ends with its run otherwise).
    const std::vector<std::string> staying = {"--boot-reply", "4F 4B 0D 0A", "--start-over"};
    e2e::Simulator& serial = Plug(1, "BOARD1", "0403", staying);
    e2e::Simulator& placed = Plug(2, nullptr, "0403", staying);
    ASSERT_TRUE(station.WaitForOutput("usb:serial=BOARD1: updated\n", 30000)) << station.Output();
    ASSERT_TRUE(station.WaitForOutput("usb:location=1-2: updated\n", 30000)) << station.Output();
    Unplug(1);
    Unplug(2);
    e2e::SleepMs(1500);
    PlugAgain(1, "BOARD1", "0403", serial);
    PlugAgain(2, nullptr, "0403", placed);
    EXPECT_TRUE(station.WaitForOutput("usb:serial=BOARD1: skipped: already updated in this session\n", 5000))
        << station.Output();
    EXPECT_TRUE(station.WaitForOutput("usb:location=1-2: not flashed again: back within 3 s of its last run", 5000))
        << station.Output();
    kill(station.pid(), SIGTERM);
    const e2e::RunResult r = station.Wait(30000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(work_.ReadFile("report.jsonl")).size(), 2u) << work_.ReadFile("report.jsonl");
    EXPECT_NE(work_.ReadFile("report.jsonl").find("\"port\":\"usb:location=1-2\",\"serial\":null,"), std::string::npos)
        << work_.ReadFile("report.jsonl");
    EXPECT_EQ(Lines(r.out).back(), "2 of 2 targets updated.") << r.out;
    for (const e2e::Simulator* sim : {&serial, &placed})
        EXPECT_EQ(e2e::Hex(sim->Received()), e2e::Hex(e2e::ExpectedTransfer(kImage))) << sim->link();
}

}  // namespace
