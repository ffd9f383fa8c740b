// Progress and level while a sound plays, records or renders. On a terminal
// one line is redrawn in place: elapsed and total time, a bar, and a peak
// meter per channel. Elsewhere (a pipe, a log) plain lines with no escape
// codes, one at every tenth of the way and one at the end. Quiet: nothing.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace zkctl {

class Progress {
 public:
  enum class Style { Terminal, Plain, Quiet };
  // Terminal when standard output is one, unless quiet.
  static Style styleFor(bool quiet);

  Progress(Style style, double total, std::ostream& out);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done seconds of total; the loudest sample per channel since the last
  // update, 0 to 1 (right below 0 for a mono sound).
  void update(double done, double peakLeft, double peakRight);
  // The last line; on a terminal it stays, and the cursor goes to the next line.
  void finish(double done);

  // "-6.0 dB", "-inf dB"
  static std::string decibels(double peak);
  // "1:05.3"
  static std::string clock(double seconds);

 private:
  void draw(double done, bool last);

  Style style_;
  double total_;
  std::ostream& out_;
  double peakLeft_ = 0, peakRight_ = 0;
  bool stereo_ = false;
  int tenthsShown_ = -1;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace zkctl
