// The card's mixer. Its topology is a readable table (mixer_layout.cpp) that
// becomes the configuration block the driver reads at start; the device keeps
// every line's status and every control's values, answers the line-data and
// control-data requests, applies writes (file offset = control id), and holds
// change requests until something changes.
//
// Values: a control keeps one 32-bit value per stored channel (1 for a uniform
// control, else the line's channels) and per item (its items for a control
// with several, else 1). A request moves all of them, or one channel's worth:
// read, the first channel's; written, the same values for every channel.
// Writes are clamped to the control's bounds; switches store 0 or 1; a
// multiplexer takes exactly one selected item per channel.
//
// Changes: each open file that has asked for changes has its own queue, so a
// change that happens between two requests is answered at once by the next.
// A change request withdrawn (cancelled) or the file's close ends its queue.
// The answer carries the change's sequence number in bytes 0-3, the callback
// message in bytes 10-11 and the line or control id in bytes 12-13.
//
// Threads: every public method may be called from any thread. Requests are
// completed outside the device's lock.
#pragma once

#include "card/card.h"

#include <winapi/mmsystem.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace card {

// Which card device's volume a mixer control mirrors.
struct VolumeBinding {
  DeviceType type;
  size_t index = 0;
};

// A control as the table describes it.
struct MixerControlRow {
  DWORD type;
  DWORD flags;
  SHORT shortName;
  SHORT name;
  DWORD minimum;
  DWORD maximum;
  DWORD steps;
  DWORD initial;  // every value at start (for a multiplexer: the selected item)
  std::optional<VolumeBinding> binding;
};

struct MixerLineRow {
  BYTE destination;
  BYTE source;  // 0 for a destination
  BYTE channels;
  DWORD componentType;
  SHORT shortName;
  SHORT name;
  WORD targetType;
  WORD targetPid;
  SHORT targetName;
  std::vector<MixerControlRow> controls;
  // A multiplexer's items: the component types of the recording sources, in order.
  std::vector<DWORD> muxItems;
};

struct MixerLayout {
  WORD mid;
  WORD pid;
  DWORD version;
  DWORD productName;
  std::vector<MixerLineRow> lines;  // destinations first
};

// The card's own mixer.
const MixerLayout& defaultMixerLayout();
// The configuration block of a layout, with the initial values and bindings
// of its controls in control-id order.
struct BuiltMixer {
  std::vector<uint8_t> block;
  std::vector<const MixerControlRow*> controls;
};
BuiltMixer buildMixerBlock(const MixerLayout& layout);

// How the card answers the configuration requests (tests make it misbehave).
struct ConfigAnswer {
  std::optional<DWORD> announcedSize;  // the size the 4-byte answer gives, if not the block's
  DWORD sizeError = 0;                 // the 4-byte answer's error; ERROR_MORE_DATA still carries the size
  DWORD readShortBy = 0;               // the block read returns this many bytes fewer, without an error
  DWORD readError = 0;                 // the block read fails with this error
};

class MixerDevice : public CardDevice {
 public:
  MixerDevice(Card& card, std::u16string name);

  // Serves another block from now on (its tables as far as they fit); values
  // and statuses start at 0, line status active.
  void setConfiguration(std::vector<uint8_t> block);
  std::vector<uint8_t> configuration() const;
  void setConfigAnswer(ConfigAnswer answer);

  size_t lineCount() const;
  size_t controlCount() const;
  DWORD lineStatus(DWORD lineId) const;
  // Changes a line's status and reports a line change.
  void setLineStatus(DWORD lineId, DWORD status);
  // All stored values of a control (empty for an unknown id).
  std::vector<DWORD> values(DWORD controlId) const;
  // Sets them from the card's side (as a knob on the card would) and reports a
  // control change when they differ; false for an unknown id or a wrong count.
  bool setValues(DWORD controlId, const std::vector<DWORD>& values);
  // Reports a change with this message and id, whatever changed.
  void injectChange(WORD message, WORD id);
  // A bound device's volume changed (the device calls this, outside its lock).
  void deviceVolumeChanged(const CardDevice& device);

  // Change requests held now, over all files.
  size_t pendingNotifies() const;
  bool waitForPendingNotifies(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Change requests received, completed or not.
  size_t notifiesReceived() const;
  // Control writes applied, in order: (control id, values as received).
  std::vector<std::pair<DWORD, std::vector<DWORD>>> writes() const;
  // The benchmark keeps no writes.
  void setRecording(bool recording);

 protected:
  void onControl(const winapi::RequestPtr& request) override;
  void onWrite(const winapi::RequestPtr& request) override;
  void onCleanup(const winapi::RequestPtr& request) override;
  void onCancel(const winapi::RequestPtr& request) override;

 private:
  struct Control {
    DWORD type = 0;
    DWORD flags = 0;
    DWORD line = 0;
    DWORD items = 1;     // stored per channel
    DWORD channels = 1;  // stored
    DWORD lineChannels = 1;
    DWORD minimum = 0;
    DWORD maximum = 0xFFFFFFFF;
    std::vector<DWORD> values;
    std::optional<VolumeBinding> binding;
  };
  struct Change {
    uint32_t sequence;
    WORD message;
    WORD id;
  };
  struct Listener {
    std::deque<Change> queued;
    winapi::RequestPtr held;
  };
  using Completion = std::pair<winapi::RequestPtr, Change>;

  void loadLocked(const std::vector<uint8_t>& block, const std::vector<const MixerControlRow*>* rows);
  void changeLocked(WORD message, WORD id, std::vector<Completion>& done);
  void finish(std::vector<Completion>& done);
  // The values a request of size bytes moves, or none for a size that fits no layout.
  std::optional<std::vector<DWORD>> readLocked(Control& control, DWORD size);
  DWORD writeLocked(DWORD controlId, const uint8_t* data, DWORD size, std::vector<Completion>& done);
  bool storeLocked(DWORD controlId, std::vector<DWORD> values, std::vector<Completion>& done);
  // A bound control takes its device's volume.
  void refreshLocked(Control& control) const;
  void pushBindingLocked(const Control& control);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<uint8_t> block_;
  ConfigAnswer answer_;
  std::vector<DWORD> lines_;  // status per line
  std::vector<Control> controls_;
  std::map<uint64_t, Listener> listeners_;
  uint32_t sequence_ = 0;
  size_t held_ = 0;
  size_t notifiesReceived_ = 0;
  bool recording_ = true;
  std::vector<std::pair<DWORD, std::vector<DWORD>>> writes_;
};

}  // namespace card
