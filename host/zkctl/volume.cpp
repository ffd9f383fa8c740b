// zkctl volume: the auxiliary device's left and right volume through auxMessage.
#include "host/zkctl/options.h"
#include "host/zkctl/session.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <cmath>
#include <iostream>

namespace zkctl {

namespace {

// 0 to 65535 (decimal or 0x hex), or a percentage of full volume such as 50% or 12.5%.
WORD parseLevel(const std::string& text, const char* what) {
  if (text.ends_with("%")) {
    double share = parseDecimal(std::string_view(text).substr(0, text.size() - 1), what, 0, 100);
    return WORD(std::lround(share * 0xFFFF / 100));
  }
  return WORD(parseNumber(text, what, 0, 0xFFFF));
}

}  // namespace

int runVolume(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--device", Option::Value}});
  const auto& levels = arguments.positional();
  if (levels.size() != 0 && levels.size() != 2) throw UsageError("give both LEFT and RIGHT, or neither");
  const UINT device = arguments.number("--device", 0, 0, 0xFFFFFFFF);
  const std::string name = "auxiliary device " + std::to_string(device);
  const auto& driver = session.driver();

  if (levels.size() == 2) {
    // The layer's volume: left in the low word, right in the high word.
    DWORD volume = DWORD(parseLevel(levels[0], "LEFT")) | DWORD(parseLevel(levels[1], "RIGHT")) << 16;
    DWORD status = driver.auxMessage(device, AUXDM_SETVOLUME, 0, volume, 0);
    if (status != MMSYSERR_NOERROR) throw Failure(name + ": AUXDM_SETVOLUME answered " + statusName(status));
  }
  DWORD volume = 0;
  DWORD status = driver.auxMessage(device, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume), 0);
  if (status != MMSYSERR_NOERROR) throw Failure(name + ": AUXDM_GETVOLUME answered " + statusName(status));
  DWORD left = LOWORD(volume), right = HIWORD(volume);
  std::cout << name << " volume: left " << hex(left, 4) << " (" << percent(left) << "), right " << hex(right, 4) << " ("
            << percent(right) << ")\n";
  return 0;
}

}  // namespace zkctl
