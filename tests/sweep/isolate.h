// Running a piece of work in a child process of its own, with a time limit:
// a crash, a sanitizer report or a hang in one run cannot take the caller
// down, and every run starts from a process that never ran a machine.
//
// The child writes report lines ("@@" then a tag and text) on its standard
// output; everything else it prints (sanitizer reports, gtest output) is kept
// as its log. Children are forked, so the calling process must not have
// started any thread of its own (gtest's main thread alone is fine).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sweep {

struct ReportLine {
  std::string tag;
  std::string text;
};

struct Outcome {
  bool timedOut = false;
  bool exited = false;   // ended by _exit
  int exitCode = -1;
  int signal = 0;        // the signal that ended it, if one did
  bool sanitizer = false;  // a sanitizer printed a report
  std::vector<ReportLine> lines;
  std::string log;  // what the child printed outside report lines
  double seconds = 0;

  bool clean() const { return !timedOut && exited && exitCode == 0 && !sanitizer; }
  // What went wrong with the process itself (empty when nothing did).
  std::string processFault() const;
  std::vector<std::string> all(const std::string& tag) const;
};

// Report lines from inside a child.
void emit(const std::string& tag, const std::string& text = {});

// Runs jobs in child processes, at most `parallel` at a time; each result
// goes to its callback on the calling thread, in completion order.
class Pool {
 public:
  Pool(unsigned parallel, std::chrono::milliseconds limit);
  ~Pool();
  void submit(std::function<void()> work, std::function<void(const Outcome&)> done);
  void wait();

 private:
  struct Child;
  void startOne();
  void pollOnce();
  unsigned parallel_;
  std::chrono::milliseconds limit_;
  std::vector<std::pair<std::function<void()>, std::function<void(const Outcome&)>>> queued_;
  std::vector<Child*> running_;
};

// The same for one job, waited for.
Outcome runIsolated(std::function<void()> work, std::chrono::milliseconds limit);

// Settings from the environment: ZK_SWEEP_JOBS (children at a time, default
// 4) and ZK_SWEEP_LIMIT_S (seconds one run may take, default 30).
unsigned jobsSetting();
std::chrono::milliseconds limitSetting();

}  // namespace sweep
