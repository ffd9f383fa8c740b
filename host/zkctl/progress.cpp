/*
 * Draws a sound's position and peak level as text on a stream, in place on a terminal or as sparse
 * lines elsewhere. Callers report through update() and close with finish(); both go through
 * draw(), which decides whether the call prints. Peaks gather between prints and are cleared only
 * after one, so a loud moment in a skipped update still shows in the next.
 */
#include "host/zkctl/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zkctl {

namespace {

constexpr int kBarWidth = 24;
constexpr int kMeterWidth = 12;
constexpr double kFloorDb = -48;  // the meter's left end
constexpr auto kRedraw = std::chrono::milliseconds(50);

std::string bar(double fraction, int width) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Works in eighths of a cell: 0.3 of 12 cells rounds to 29 eighths, so three full blocks, a
  // five-eighths block and eight spaces.
  const int eighths = int(std::lround(fraction * width * 8));
  static const char* kParts[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  std::string text;
  int cells = 0;
  for (; cells < eighths / 8; ++cells) text += "█";
  if (eighths % 8 && cells < width) {
    text += kParts[eighths % 8];
    ++cells;
  }
  for (; cells < width; ++cells) text += " ";
  return text;
}

double meterFraction(double peak) {
  if (peak <= 0) return 0;
  // Maps -48 to 0 dB onto 0 to 1: a peak of 0.5 is about -6 dB and fills 0.875 of the meter.
  return std::clamp((20 * std::log10(peak) - kFloorDb) / -kFloorDb, 0.0, 1.0);
}

}  // namespace

Progress::Style Progress::styleFor(bool quiet) {
  if (quiet) return Style::Quiet;
  return isatty(STDOUT_FILENO) ? Style::Terminal : Style::Plain;
}

Progress::Progress(Style style, double total, std::ostream& out) : style_(style), total_(total), out_(out) {}

Progress::~Progress() {
  // A line left half drawn (the command failed) is ended, so the error starts afresh.
  if (style_ == Style::Terminal && drawn_ && !finished_) out_ << "\n" << std::flush;
}

std::string Progress::decibels(double peak) {
  if (peak <= 0) return "-inf dB";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f dB", 20 * std::log10(std::min(peak, 1.0)));
  return text;
}

std::string Progress::clock(double seconds) {
  seconds = std::max(seconds, 0.0);
  const int minutes = int(seconds / 60);
  char text[24];
  std::snprintf(text, sizeof text, "%d:%04.1f", minutes, seconds - minutes * 60);
  return text;
}

void Progress::update(double done, double peakLeft, double peakRight) {
  peakLeft_ = std::max(peakLeft_, peakLeft);
  // A negative right peak leaves the sound mono, and the maximum below keeps it from replacing the
  // stored 0.
  if (peakRight >= 0) stereo_ = true;
  peakRight_ = std::max(peakRight_, peakRight);
  draw(done, false);
}

void Progress::finish(double done) {
  total_ = std::max(total_, done);  // a sound that rang on past its end
  draw(done, true);
  finished_ = true;
}

void Progress::draw(double done, bool last) {
  if (style_ == Style::Quiet || finished_) return;
  const double fraction = total_ > 0 ? std::clamp(done / total_, 0.0, 1.0) : 1.0;
  const int percent = int(fraction * 100);
  if (style_ == Style::Plain) {
    const int tenths = int(fraction * 10);
    // Starting from -1 lets the first update print even at 0%; a jump over several tenths prints
    // one line.
    if (!last && tenths <= tenthsShown_) return;
    // No closing line if an update already printed the full one.
    if (last && tenthsShown_ == 10) return;
    tenthsShown_ = last ? 10 : tenths;
    out_ << "progress: " << clock(done) << " of " << clock(total_) << " (" << percent << "%), peak "
         << (stereo_ ? "left " + decibels(peakLeft_) + ", right " + decibels(peakRight_) : decibels(peakLeft_))
         << "\n";
  } else {
    auto now = std::chrono::steady_clock::now();
    if (!last && drawn_ && now - lastDraw_ < kRedraw) return;
    lastDraw_ = now;
    // Returns to the first column and erases the line, so a shorter text leaves no remains.
    out_ << "\r\x1b[K" << clock(done) << " / " << clock(total_) << " " << bar(fraction, kBarWidth) << " "
         << percent << "%  ";
    if (stereo_)
      out_ << "L " << bar(meterFraction(peakLeft_), kMeterWidth) << " R " << bar(meterFraction(peakRight_), kMeterWidth);
    else
      out_ << bar(meterFraction(peakLeft_), kMeterWidth);
    out_ << " " << decibels(std::max(peakLeft_, peakRight_));
    if (last) out_ << "\n";
    drawn_ = true;
  }
  out_ << std::flush;
  peakLeft_ = 0;
  peakRight_ = 0;
}

}  // namespace zkctl
