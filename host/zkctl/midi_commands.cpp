// zkctl midi-send and zkctl midi-monitor: MIDI output and input through
// modMessage and midMessage, with the card's MIDI output showing what it
// played and its input port delivering what is injected.
#include "card/midi_device.h"
#include "host/zkctl/callbacks.h"
#include "host/zkctl/options.h"
#include "host/zkctl/session.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <optional>

namespace zkctl {

namespace {

constexpr size_t kInputBuffers = 2;
constexpr DWORD kInputBufferBytes = 256;

constexpr NamedMessage kOutData{MODM_DATA, "MODM_DATA"};
constexpr NamedMessage kOutLongData{MODM_LONGDATA, "MODM_LONGDATA"};
constexpr NamedMessage kInAddBuffer{MIDM_ADDBUFFER, "MIDM_ADDBUFFER"};
constexpr NamedMessage kInStart{MIDM_START, "MIDM_START"};
constexpr NamedMessage kInStop{MIDM_STOP, "MIDM_STOP"};
constexpr NamedMessage kInReset{MIDM_RESET, "MIDM_RESET"};

// Bytes of a short message that begins with this status byte, as the driver
// counts them.
size_t messageLength(uint8_t status) {
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0)) return 3;
  if (status < 0xE0) return 2;
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    default:
      return 1;
  }
}

std::vector<uint8_t> hexArguments(const std::vector<std::string>& args) {
  std::vector<uint8_t> bytes;
  for (const auto& arg : args) {
    auto some = parseHexBytes(arg);
    bytes.insert(bytes.end(), some.begin(), some.end());
  }
  return bytes;
}

struct ShortMessage {
  std::array<uint8_t, 3> bytes{};
  size_t count = 0;
  // The layer's packing: the first byte in the low 8 bits.
  DWORD packed() const { return bytes[0] | bytes[1] << 8 | bytes[2] << 16; }
};

// Cuts the bytes into the short messages the driver sends whole: a status byte
// begins one (real-time bytes are messages of their own); data bytes after a
// complete one repeat its kind (running status). Bytes that do not fill whole
// messages are refused, since the driver would pad them.
std::vector<ShortMessage> shortMessages(const std::vector<uint8_t>& bytes) {
  std::vector<ShortMessage> messages;
  size_t running = 0;  // length of the last message begun by a status byte below 0xF8
  for (size_t at = 0; at < bytes.size();) {
    const uint8_t first = bytes[at];
    size_t length;
    if (first >= 0x80) {
      length = messageLength(first);
      if (first < 0xF8) running = length;
    } else if (running == 0) {
      throw UsageError("data byte " + hexBytes({&first, 1}) + " has no status byte before it");
    } else if (running == 1) {
      throw UsageError("data byte " + hexBytes({&first, 1}) +
                       " follows a status byte that takes none (system exclusive goes with --long)");
    } else {
      length = running - 1;
    }
    ShortMessage message;
    for (; message.count < length; ++message.count) {
      size_t index = at + message.count;
      if (index >= bytes.size() || (message.count > 0 && bytes[index] >= 0x80))
        throw UsageError("message " + hexBytes({&bytes[at], index - at}) + " is incomplete: it takes " +
                         plural(length, "byte"));
      message.bytes[message.count] = bytes[index];
    }
    messages.push_back(message);
    at += length;
  }
  return messages;
}

// One open MIDI client with a function callback; an input client is reset
// (every buffer comes back) before it closes, so the buffers must outlive it.
class MidiClient {
 public:
  MidiClient(const mmhost::InstalledDriver& driver, bool input, UINT device, CallbackQueue& callbacks)
      : driver_(driver), input_(input), device_(device) {
    MIDIOPENDESC desc{};
    desc.hMidi = reinterpret_cast<HMIDI>(this);
    desc.dwCallback = CallbackQueue::function();
    desc.dwInstance = callbacks.instance();
    NamedMessage open = input_ ? NamedMessage{MIDM_OPEN, "MIDM_OPEN"} : NamedMessage{MODM_OPEN, "MODM_OPEN"};
    DWORD status =
        send(open.code, reinterpret_cast<DWORD_PTR>(&user_), reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    check(open, status);
    open_ = true;
  }
  ~MidiClient() {
    if (!open_) return;
    if (input_) send(MIDM_RESET, user_);
    send(closeMessage().code, user_);
  }
  MidiClient(const MidiClient&) = delete;
  MidiClient& operator=(const MidiClient&) = delete;

  std::string name() const { return (input_ ? "MIDI input " : "MIDI output ") + std::to_string(device_); }

  void request(const NamedMessage& message, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
    check(message, send(message.code, user_, p1, p2));
  }
  void close() {
    request(closeMessage());
    open_ = false;
  }

 private:
  NamedMessage closeMessage() const {
    return input_ ? NamedMessage{MIDM_CLOSE, "MIDM_CLOSE"} : NamedMessage{MODM_CLOSE, "MODM_CLOSE"};
  }
  DWORD send(UINT message, DWORD_PTR user, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
    return input_ ? driver_.midMessage(device_, message, user, p1, p2)
                  : driver_.modMessage(device_, message, user, p1, p2);
  }
  void check(const NamedMessage& message, DWORD status) {
    if (status != MMSYSERR_NOERROR) throw Failure(name() + ": " + message.name + " answered " + statusName(status));
  }

  const mmhost::InstalledDriver& driver_;
  bool input_;
  UINT device_;
  DWORD_PTR user_ = 0;  // the driver's instance value for the client
  bool open_ = false;
};

// Bytes arriving at the card's input port together; "@MS" sets the card's
// clock (milliseconds) for the arrivals after it.
struct Arrival {
  std::optional<uint32_t> clockMs;
  std::vector<uint8_t> bytes;
};

std::vector<Arrival> arrivals(const std::vector<std::string>& args) {
  std::vector<Arrival> result(1);
  for (const auto& arg : args) {
    if (arg.starts_with("@")) {
      if (!result.back().bytes.empty()) result.emplace_back();
      result.back().clockMs = parseNumber(std::string_view(arg).substr(1), arg, 0, 0xFFFFFFFF);
      continue;
    }
    auto bytes = parseHexBytes(arg);
    result.back().bytes.insert(result.back().bytes.end(), bytes.begin(), bytes.end());
  }
  if (result.back().bytes.empty()) throw UsageError("--inject needs bytes after each @MS");
  return result;
}

struct InputBuffer {
  std::array<char, kInputBufferBytes> data{};
  MIDIHDR header{};
};

// One input callback as a line: time, message and bytes.
std::string inputLine(const CallbackQueue::Entry& entry, const char* message, std::span<const uint8_t> bytes,
                      const std::string& note) {
  char head[48];
  std::snprintf(head, sizeof head, "%10lu ms  %-14s", static_cast<unsigned long>(entry.param2), message);
  return head + hexBytes(bytes) + note;
}

}  // namespace

int runMidiSend(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--device", Option::Value}, {"--long", Option::Flag}});
  std::vector<uint8_t> bytes = hexArguments(arguments.positional());
  if (bytes.empty()) throw UsageError("give the bytes to send, in hex");
  const UINT device = arguments.number("--device", 0, 0, 0xFFFFFFFF);
  const bool longMessage = arguments.has("--long");
  const std::vector<ShortMessage> messages = longMessage ? std::vector<ShortMessage>{} : shortMessages(bytes);

  CallbackQueue callbacks;
  MIDIHDR header{};
  MidiClient client(session.driver(), false, device, callbacks);
  if (longMessage) {
    header.lpData = reinterpret_cast<LPSTR>(bytes.data());
    header.dwBufferLength = DWORD(bytes.size());
    header.dwFlags = MHDR_PREPARED;
    client.request(kOutLongData, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
    // The driver has played the whole buffer when the message returns.
    auto deadline = deadlineFor(0);
    for (;;) {
      auto entry = callbacks.next(deadline);
      if (!entry) throw Failure(client.name() + ": no MOM_DONE came for the long message");
      if (entry->message == MOM_DONE && entry->param1 == reinterpret_cast<DWORD_PTR>(&header)) break;
    }
    std::cout << client.name() << ": sent a long message of " << plural(bytes.size(), "byte")
              << ", MOM_DONE received\n";
  } else {
    for (const auto& message : messages) client.request(kOutData, message.packed());
    std::cout << client.name() << ": sent " << plural(messages.size(), "short message") << ", "
              << plural(bytes.size(), "byte") << "\n";
  }
  client.close();

  if (auto* card = session.cardDevice<card::MidiOutDevice>(card::DeviceType::MidiOut, device)) {
    auto requests = card->playRequests();
    size_t played = 0;
    std::string list;
    for (const auto& request : requests) {
      played += request.size();
      list += " [" + hexBytes(request) + "]";
    }
    std::cout << "card played " << plural(played, "byte") << " in " << plural(requests.size(), "request") << ":" << list
              << "\n";
  }
  return 0;
}

int runMidiMonitor(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--device", Option::Value}, {"--inject", Option::Values}});
  if (!arguments.positional().empty()) throw UsageError("the bytes go after --inject");
  if (!arguments.has("--inject"))
    throw UsageError("give --inject BYTES...: the card's input port hears only what is injected");
  const std::vector<Arrival> input = arrivals(arguments.values("--inject"));
  const UINT device = arguments.number("--device", 0, 0, 0xFFFFFFFF);

  CallbackQueue callbacks;
  std::array<InputBuffer, kInputBuffers> buffers{};
  MidiClient client(session.driver(), true, device, callbacks);
  auto* port = session.cardDevice<card::MidiInDevice>(card::DeviceType::MidiIn, device);
  if (!port) throw Failure(client.name() + " has no port on the card to inject into");

  for (auto& buffer : buffers) {
    buffer.header.lpData = buffer.data.data();
    buffer.header.dwBufferLength = kInputBufferBytes;
    buffer.header.dwFlags = MHDR_PREPARED;
    client.request(kInAddBuffer, reinterpret_cast<DWORD_PTR>(&buffer.header), sizeof buffer.header);
  }
  client.request(kInStart);
  // The reads the driver keeps pending while input runs. It parses each read
  // that completes, makes its callbacks, then issues it again: once all are
  // back, every injected byte has been through the parser.
  const size_t reads = port->pendingReads();
  size_t injected = 0;
  for (const auto& arrival : input) {
    if (arrival.clockMs) port->setClock(int64_t(*arrival.clockMs) * 10000);
    port->inject(arrival.bytes);
    injected += arrival.bytes.size();
  }
  if (!port->waitForPendingReads(reads))
    throw Failure(client.name() + ": the driver did not take back its reads in time");
  client.request(kInStop);
  client.request(kInReset);

  std::cout << client.name() << ": injected " << plural(injected, "byte") << "\n";
  size_t returnedEmpty = 0;
  for (const auto& entry : callbacks.takeAll()) {
    switch (entry.message) {
      case MIM_DATA:
      case MIM_ERROR: {
        const uint8_t bytes[3] = {uint8_t(entry.param1), uint8_t(entry.param1 >> 8), uint8_t(entry.param1 >> 16)};
        size_t count = 3;
        if (entry.message == MIM_DATA) {
          count = messageLength(bytes[0]);
        } else {
          while (count > 1 && bytes[count - 1] == 0) --count;  // a broken message holds what came of it
        }
        std::cout << inputLine(entry, entry.message == MIM_DATA ? "MIM_DATA" : "MIM_ERROR", {bytes, count}, "") << "\n";
        break;
      }
      case MIM_LONGDATA:
      case MIM_LONGERROR: {
        const InputBuffer* buffer = nullptr;
        for (const auto& candidate : buffers)
          if (entry.param1 == reinterpret_cast<DWORD_PTR>(&candidate.header)) buffer = &candidate;
        if (!buffer) throw Failure(client.name() + ": the driver handed back a buffer it was not given");
        DWORD recorded = std::min(buffer->header.dwBytesRecorded, kInputBufferBytes);
        if (entry.message == MIM_LONGDATA && recorded == 0) {
          ++returnedEmpty;  // handed back by the reset
          break;
        }
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buffer->data.data()), recorded);
        std::cout << inputLine(entry, entry.message == MIM_LONGDATA ? "MIM_LONGDATA" : "MIM_LONGERROR", bytes,
                               " (" + plural(recorded, "byte") + ")")
                  << "\n";
        break;
      }
      default:
        break;  // MIM_OPEN
    }
  }
  client.close();
  std::cout << client.name() << ": stopped, reset (" << plural(returnedEmpty, "buffer") << " handed back empty)"
            << " and closed\n";
  return 0;
}

}  // namespace zkctl
