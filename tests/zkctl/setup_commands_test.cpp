// zkctl install, configure, remove and status as a person runs them without a
// terminal: the dialog answered from the options, the results in words, and
// what each run leaves for the next one (a new process on the same machine).
#include "tests/zkctl/shell.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Result = zkctltest::Outcome;

// Runs the setup commands in sequence and checks the exit code and phrases of the printed text
// after each step. The runs of one test share a single machine folder, which is all that carries
// an install, a setting or a removal from one process to the next, so the order of the calls
// matters. Later status and devices runs show whether a change lasted or a refused command left
// nothing behind. In these tests exit code 0 is success, 1 a cancelled dialog and 2 a command line
// that is not accepted.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SetupCommandsTest : public zkctltest::ScratchTest {
 protected:
  // zkctl on the test's machine, with no terminal: standard input is empty.
  Result zkctl(const std::vector<std::string>& args) { return runZkctl(args, true); }
};

// The counts go from 0 to 1 and back to 0, so the test needs the reading taken before the install
// to show that the install made the difference.
TEST_F(SetupCommandsTest, InstallThenDevicesThenRemove) {
  Result before = zkctl({"devices"});
  ASSERT_EQ(before.exitCode, 0) << before;
  EXPECT_TRUE(has(before.out, "Wave output devices: 0")) << before;

  Result install = zkctl({"install", "--yes"});
  ASSERT_EQ(install.exitCode, 0) << install;
  EXPECT_TRUE(has(install.out, "install: OK")) << install;

  // A new run is a new machine start: the service starts with it.
  Result devices = zkctl({"devices"});
  // This is a separate process from the install, so a device listed here was found through what
  // the install left in the machine folder.
  ASSERT_EQ(devices.exitCode, 0) << devices;
  EXPECT_TRUE(has(devices.out, "Wave output devices: 1")) << devices;
  EXPECT_TRUE(has(devices.out, "Auxiliary devices: 1")) << devices;
  Result status = zkctl({"status"});
  ASSERT_EQ(status.exitCode, 0) << status;
  EXPECT_TRUE(has(status.out, "Service zk804040: running")) << status;
  EXPECT_TRUE(has(status.out, "start type: system start (1)")) << status;
  EXPECT_TRUE(has(status.out, "image: \\SystemRoot\\System32\\drivers\\zk804040.SYS")) << status;
  EXPECT_TRUE(has(status.out, "MIDI mapper scheme: Cordavoice")) << status;

  Result remove = zkctl({"remove", "--yes"});
  ASSERT_EQ(remove.exitCode, 0) << remove;
  EXPECT_TRUE(has(remove.out, "remove: OK")) << remove;
  Result after = zkctl({"devices"});
  EXPECT_TRUE(has(after.out, "Wave output devices: 0")) << after;
  // Removal has to take the service entry away as well, not merely stop the service; otherwise
  // status would still describe an installed service.
  EXPECT_TRUE(has(zkctl({"status"}).out, "Service zk804040: not installed"));
}

TEST_F(SetupCommandsTest, SettingsGivenAfterYes) {
  // A waveset file on the host, with its title in the information block.
  std::vector<char> file(16 + 1776, 0);
  // The smallest file the command accepts here: the mark at byte 0, then at byte 12 the
  // little-endian offset of the information block, 16. The title sits 80 bytes into that block, at
  // 16 + 80 = 96, and the zeros the vector was filled with end it after its 11 characters.
  std::memcpy(file.data(), "QWSF", 4);
  file[12] = 16;
  std::memcpy(file.data() + 16 + 80, "Grand Piano", 11);
  std::ofstream(dir_ / "piano.qws", std::ios::binary).write(file.data(), std::streamsize(file.size()));

  Result install = zkctl({"install", "--yes", "--joystick", "off"});
  ASSERT_EQ(install.exitCode, 0) << install;
  // One run both adds the file and chooses it, so the name must be looked up after the addition.
  // The lower-case spelling shows that the title matches without regard to case.
  Result configure = zkctl({"configure", "--yes", "--add-waveset", (dir_ / "piano.qws").string(), "--waveset",
                         "grand piano"});
  ASSERT_EQ(configure.exitCode, 0) << configure;
  EXPECT_TRUE(has(configure.out, "configure: OK")) << configure;
  Result status = zkctl({"status"});
  EXPECT_TRUE(has(status.out, "joystick port: off")) << status;
  // The new waveset gets number 3, next after the 2 that the install puts there.
  EXPECT_TRUE(has(status.out, "Waveset library: current 3")) << status;
  EXPECT_TRUE(has(status.out, "0003 \"Grand Piano\" C:\\WINNT\\System32\\piano.qws  (current)")) << status;

  // The same option also takes a number. Going back to 2 and turning the joystick on reverses both
  // earlier choices, so neither line below can pass on old state.
  Result byNumber = zkctl({"configure", "--yes", "--waveset", "2", "--joystick", "on"});
  ASSERT_EQ(byNumber.exitCode, 0) << byNumber;
  status = zkctl({"status"});
  EXPECT_TRUE(has(status.out, "Waveset library: current 2")) << status;
  EXPECT_TRUE(has(status.out, "joystick port: on")) << status;
}

TEST_F(SetupCommandsTest, CancelledOrImpossibleChoicesInstallNothing) {
  // Both rows end as a cancelled dialog with exit code 1; the second also has to name the wavesets
  // that could have been chosen.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* out;
    const char* err;
  } cases[] = {
      {"cancelled", {"install", "--yes", "--cancel"}, "install: cancelled", ""},
      {"no such waveset", {"install", "--yes", "--waveset", "Nothing"}, "install: cancelled",
       "no waveset Nothing to choose: the list holds 2 \"Default\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Result run = zkctl(c.args);
    EXPECT_EQ(run.exitCode, 1) << run;
    EXPECT_TRUE(has(run.out, c.out)) << run;
    EXPECT_TRUE(has(run.err, c.err)) << run;
    // Checked inside the loop, so an install that slipped through is reported under the row that
    // caused it.
    EXPECT_TRUE(has(zkctl({"status"}).out, "Service zk804040: not installed"));
  }
}

TEST_F(SetupCommandsTest, WithoutATerminalTheDialogNeedsYes) {
  // Each row is refused with exit code 2 before anything changes. The last two rows do give --yes,
  // but with a setting value or a file that cannot be used.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"install"}, "the dialog needs a terminal"},
      {{"configure"}, "the dialog needs a terminal"},
      {{"remove"}, "run with --yes"},
      {{"install", "--joystick", "on"}, "the dialog's settings go with --yes"},
      {{"install", "--yes", "--joystick", "maybe"}, "--joystick takes on or off"},
      {{"install", "--yes", "--add-waveset", "/nonexistent/piano.qws"}, "--add-waveset: no file /nonexistent/piano.qws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Result run = zkctl(c.args);
    EXPECT_EQ(run.exitCode, 2) << run;
    EXPECT_TRUE(has(run.err, c.err)) << run;
  }
  // One check after the loop covers all the rows, because they share the machine folder and no row
  // removes anything.
  EXPECT_TRUE(has(zkctl({"status"}).out, "Service zk804040: not installed"));
}

}  // namespace
