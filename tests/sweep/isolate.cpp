/*
 * Runs each job in a forked child and builds an Outcome from the child's output and its wait
 * status. A submitted job passes from the queue to startOne, which forks; pollOnce then gathers
 * output, applies the time limit, reaps the child and calls the job's callback. Standard output
 * and error share one pipe, so a leading @@ is what tells report lines from log text. The parent
 * has no thread for this: jobs move on only while it is inside submit or wait.
 */
#include "tests/sweep/isolate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

// Present in AddressSanitizer builds only.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace sweep {
namespace {

using Clock = std::chrono::steady_clock;

bool mentionsSanitizer(std::string_view log) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"})
    if (log.find(mark) != std::string_view::npos) return true;
  return false;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}

// An empty path means failure; startOne then leaves TMPDIR alone and pollOnce has no folder to
// remove.
std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zksweep-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

void emit(const std::string& tag, const std::string& text) {
  std::string line = "@@" + tag + " " + text;
  // The parent splits the output at newlines, so one inside the text would push the rest of it
  // into the log.
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  writeAll(1, line.data(), line.size());
}

// The first matching cause wins, so a sanitizer report is named as such even when the child also
// died of a signal. A child that leaves with code 0 but without its end line, say through exit(0)
// inside the work, still counts as crashed.
std::string Outcome::processFault() const {
  if (timedOut) return "hang: still running at the time limit";
  if (sanitizer) return "sanitizer report";
  if (signal) return std::string("crash: ended by signal ") + strsignal(signal);
  if (!exited) return "crash: ended without a report";
  if (exitCode != 0) return "crash: exit code " + std::to_string(exitCode);
  return {};
}

std::vector<std::string> Outcome::all(const std::string& tag) const {
  std::vector<std::string> result;
  for (const auto& line : lines)
    if (line.tag == tag) result.push_back(line.text);
  return result;
}

struct Pool::Child {
  pid_t pid = -1;
  int fd = -1;
  std::filesystem::path folder;
  Clock::time_point start;
  std::string raw;
  bool timedOut = false;
  std::function<void(const Outcome&)> done;
};

Pool::Pool(unsigned parallel, std::chrono::milliseconds limit) : parallel_(parallel ? parallel : 1), limit_(limit) {}

// Callbacks may still run in here, so whatever they refer to must outlive the pool; runIsolated
// declares its result before the pool for that reason.
Pool::~Pool() { wait(); }

// With parallel_ at 4 and four children running, a fifth submit blocks until one has ended, and
// callbacks of earlier jobs run inside that call.
void Pool::submit(std::function<void()> work, std::function<void(const Outcome&)> done) {
  queued_.emplace_back(std::move(work), std::move(done));
  while (running_.size() >= parallel_) pollOnce();
  startOne();
}

void Pool::wait() {
  while (!queued_.empty() || !running_.empty()) {
    if (!queued_.empty() && running_.size() < parallel_)
      startOne();
    else
      pollOnce();
  }
}

void Pool::startOne() {
  auto [work, done] = std::move(queued_.front());
  queued_.erase(queued_.begin());
  auto* child = new Child;
  child->done = std::move(done);
  child->folder = makeFolder();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // Text still buffered in stdio would be copied by the fork and printed again by the child's own
  // flush.
  std::fflush(nullptr);
  child->start = Clock::now();
  child->pid = ::fork();
  if (child->pid < 0) std::abort();
  if (child->pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // The run's temporary roots go where the parent can remove them whatever happens.
    if (!child->folder.empty()) ::setenv("TMPDIR", child->folder.c_str(), 1);
    work();
    std::fflush(nullptr);
    // The child leaves through _exit, which skips the exit handlers where the leak check normally
    // runs.
    if (__lsan_do_recoverable_leak_check) __lsan_do_recoverable_leak_check();
    // Sent last, so its arrival shows that the work, the flush and the leak check all got through.
    emit("end");
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now: read reports end of file only once no writer is left.
  child->fd = fds[0];
  running_.push_back(child);
}

void Pool::pollOnce() {
  std::vector<pollfd> fds;
  for (Child* c : running_) fds.push_back({c->fd, POLLIN, 0});
  auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (Child* c : running_) next = std::min(next, c->start + limit_);
  // The cast truncates, so one millisecond is added: 2.7 ms left gives a wait of 3, where 2 would
  // wake before the deadline.
  int wait = next <= now ? 0 : int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
  int ready = ::poll(fds.data(), fds.size(), wait);
  if (ready < 0 && errno != EINTR) std::abort();
  now = Clock::now();
  for (size_t i = 0; i < running_.size();) {
    Child* c = running_[i];
    bool finished = false;
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::read(c->fd, buffer, sizeof buffer);
      if (n > 0)
        c->raw.append(buffer, size_t(n));
      else if (n == 0 || errno != EINTR)
        finished = true;
    }
    if (!finished && now >= c->start + limit_) {
      c->timedOut = true;
      ::kill(c->pid, SIGKILL);
      // Output still in the pipe is dropped, but what was read before the limit is parsed below.
      finished = true;
    }
    if (!finished) {
      ++i;
      continue;
    }
    ::close(c->fd);
    int status = 0;
    while (::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    Outcome outcome;
    outcome.timedOut = c->timedOut;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - c->start).count();
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    // After a timeout the signal is the parent's own SIGKILL and is not recorded.
    if (WIFSIGNALED(status) && !c->timedOut) outcome.signal = WTERMSIG(status);
    size_t start = 0;
    while (start < c->raw.size()) {
      size_t end = c->raw.find('\n', start);
      if (end == std::string::npos) end = c->raw.size();
      std::string_view line(c->raw.data() + start, end - start);
      if (line.starts_with("@@")) {
        size_t space = line.find(' ');
        // For "@@step open" the space is at 6, which gives the tag "step" and the text "open".
        ReportLine report{std::string(line.substr(2, space - 2)),
                          space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1))};
        if (report.tag == "end")
          outcome.exited = true;
        else
          outcome.lines.push_back(std::move(report));
      } else {
        outcome.log.append(line);
        outcome.log += '\n';
      }
      start = end + 1;
    }
    outcome.sanitizer = mentionsSanitizer(outcome.log);
    std::error_code ignored;
    if (!c->folder.empty()) std::filesystem::remove_all(c->folder, ignored);
    running_.erase(running_.begin() + long(i));
    auto done = std::move(c->done);
    delete c;
    done(outcome);
  }
}

Outcome runIsolated(std::function<void()> work, std::chrono::milliseconds limit) {
  Outcome result;
  Pool pool(1, limit);
  pool.submit(std::move(work), [&](const Outcome& outcome) { result = outcome; });
  pool.wait();
  return result;
}

unsigned jobsSetting() {
  const char* text = std::getenv("ZK_SWEEP_JOBS");
  // Text that is no number reads as 0 and so gives one job, not the default of 4.
  int jobs = text ? std::atoi(text) : 4;
  return jobs > 0 ? unsigned(jobs) : 1;
}

std::chrono::milliseconds limitSetting() {
  const char* text = std::getenv("ZK_SWEEP_LIMIT_S");
  int seconds = text ? std::atoi(text) : 30;
  return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

}  // namespace sweep
