#include "host/zkctl/synth_setup.h"

#include <winapi/machine.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zkctl {

namespace fs = std::filesystem;

card::CardConfig toolCardConfig() {
  card::CardConfig config = card::defaultCardConfig();
  auto port = std::find_if(config.devices.begin(), config.devices.end(),
                           [](const card::DeviceConfig& d) { return d.type == card::DeviceType::MidiOut; });
  config.devices.insert(port, {card::DeviceType::MidiOut, u"zkSynth0"});
  return config;
}

std::string shipDefaultWaveset() {
  const fs::path built = ZK_DEFAULT_WAVESET;
  const fs::path target = winapi::hostPath(winapi::systemDirectory() + u"\\stdw.qws");
  std::error_code error;
  if (target.empty() || fs::exists(target, error)) return {};
  if (!fs::exists(built, error))
    return "the default waveset " + built.string() + " was not built (install timgm6mb-soundfont and build again)";
  fs::copy_file(built, target, error);
  if (error) return "cannot put the default waveset into " + target.string() + ": " + error.message();
  return {};
}

}  // namespace zkctl
