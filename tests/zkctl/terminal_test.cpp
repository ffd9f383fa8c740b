// zkctl install on a terminal: the configuration dialog drawn with ncurses
// and answered with keys, as a person at the terminal does.
#include "tests/zkctl/shell.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// zkctl on a pseudo-terminal of 24 lines by 80 columns.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& args) {
    struct winsize size{24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0 && !reaped_) waitpid(pid_, nullptr, 0);
  }

  // Reads the screen's output until it holds text; false on time-out or end.
  bool waitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    while (output_.find(text, seen_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !readSome(int(left))) return false;
    }
    seen_ = output_.find(text, seen_) + text.size();
    return true;
  }
  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // Reads to the end and answers the exit status.
  int finish() {
    while (readSome(20000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  bool readSome(int milliseconds) {
    pollfd fd{master_, POLLIN, 0};
    int ready = poll(&fd, 1, milliseconds);
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return n < 0 && errno == EINTR;  // EIO once the program has gone
    output_.append(buffer, size_t(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t seen_ = 0;
};

class TerminalTest : public zkctltest::ScratchTest {
 protected:
  std::vector<std::string> zkctl(const std::string& command) {
    return {ZKCTL_PATH, "--root", (dir_ / "machine").string(), command};
  }
  // zkctl status, through a pipe.
  std::string status() {
    std::string command = zkctltest::shellQuote(ZKCTL_PATH) + " --root " +
                          zkctltest::shellQuote(file("machine").string()) + " status </dev/null >" +
                          zkctltest::shellQuote(file("status").string()) + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return zkctltest::readFile(file("status"));
  }
};

constexpr char kDrawn[] = "Tab: next";

TEST_F(TerminalTest, KeysAnswerTheConfigurationDialog) {
  struct Case {
    const char* label;
    const char* keys;
    const char* result;
    int exitCode;
    const char* status;
  } cases[] = {
      // The focus starts on the check box: three tabs reach OK.
      {"tabs to OK, space presses it", "\t\t\t ", "install: OK", 0, "joystick port: on"},
      {"space clears the box, Enter presses OK", " \r", "install: OK", 0, "joystick port: off"},
      {"Esc closes the dialog", "\x1b", "install: cancelled", 1, "Service zk804040: not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TerminalRun run(zkctl("install"));
    ASSERT_TRUE(run.waitFor(kDrawn)) << run.output();
    EXPECT_NE(run.output().find("QUELLIX VelaTone Setup"), std::string::npos);
    EXPECT_NE(run.output().find("[x] Enable the joystick port"), std::string::npos);
    run.type(c.keys);
    EXPECT_EQ(run.finish(), c.exitCode) << run.output();
    EXPECT_NE(run.output().find(c.result), std::string::npos) << run.output();
    EXPECT_NE(status().find(c.status), std::string::npos) << status();
    std::error_code error;
    fs::remove_all(dir_ / "machine", error);
  }
}

TEST_F(TerminalTest, AboutBoxFromTheSystemMenu) {
  TerminalRun run(zkctl("install"));
  ASSERT_TRUE(run.waitFor(kDrawn)) << run.output();
  run.type("\x1b[21~");  // F10: the system menu, whose last item is the about box
  ASSERT_TRUE(run.waitFor("Enter: run")) << run.output();
  run.type("\x1bOA\r");  // Up, as the terminal sends it in keypad mode, then Enter
  ASSERT_TRUE(run.waitFor("4.01.12")) << run.output();
  run.type("\r");  // the about box's OK
  ASSERT_TRUE(run.waitFor(kDrawn)) << run.output();
  run.type("\x1b");
  EXPECT_EQ(run.finish(), 1) << run.output();
  EXPECT_NE(run.output().find("install: cancelled"), std::string::npos);
}

}  // namespace
