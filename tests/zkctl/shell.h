// Running the built zkctl from a test through the shell.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace zkctltest {

// text as one shell word.
inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How a run of zkctl ended and what it printed.
struct Outcome {
  int exitCode = -1;
  std::string out;  // stdout (with stderr too on a terminal)
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& run) {
  return os << "exit " << run.exitCode << "\n--- stdout\n" << run.out << "--- stderr\n" << run.err;
}

// A fresh folder for each test below the temporary directory, removed after it.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkctl-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }

  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  // zkctl with the machine in the test's folder and the given arguments; with
  // noInput its standard input is empty.
  Outcome runZkctl(const std::vector<std::string>& args, bool noInput) {
    std::string command = shellQuote(ZKCTL_PATH) + " --root " + shellQuote(file("machine").string());
    for (const auto& arg : args) command += " " + shellQuote(arg);
    if (noInput) command += " </dev/null";
    command += " >" + shellQuote(file("stdout").string()) + " 2>" + shellQuote(file("stderr").string());
    Outcome run;
    int status = std::system(command.c_str());
    if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = readFile(file("stdout"));
    run.err = readFile(file("stderr"));
    return run;
  }

  std::filesystem::path dir_;
};

}  // namespace zkctltest
