// End-to-end scenarios on Windows (run under Wine by the test command): the
// real zk8040.dll, loaded by the platform's multimedia layer (OpenDriver), talks
// through the kernel-mode shim to the card, which this process serves. Each
// scenario runs in a process of its own.
#include "card/card.h"
#include "card/midi_device.h"
#include "card/mixer_device.h"
#include "card/wave_device.h"
#include "lang/string_ids.h"
#include "wincard/host/bridge.h"
#include "wincard/host/service.h"
#include "wincard/protocol.h"
#include "winetests/common.h"

#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using winetests::DeviceMessage;

// One callback as the driver made it: the message and its two parameters. For wave and MIDI
// completions param1 is the address of the header that came back, for mixer changes it is the
// control id.
struct Callback {
  UINT message;
  DWORD_PTR param1;
  DWORD_PTR param2;
};

// The mutex guards list; added is signalled after an append, so that waitFor can sleep until a new
// callback is there to count.
struct Callbacks {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<Callback> list;
};
// Global because the driver takes a plain function pointer, which can carry no test object.
// Nothing clears the list, so counts run from the start of the process: after one change callback
// was seen, a scenario waits for two to see the next.
Callbacks callbacks;

// The function handed to the driver by the open helpers. The lock lets it run on any thread while
// a scenario waits. The driver handle and the instance value are dropped, so callbacks are told
// apart by message number and parameters alone.
void CALLBACK record(HDRVR, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2) {
  std::lock_guard guard(callbacks.mutex);
  callbacks.list.push_back({message, param1, param2});
  callbacks.added.notify_all();
}

// Waits until count callbacks of this message arrived; answers them all.
std::vector<Callback> waitFor(UINT message, size_t count, std::chrono::milliseconds timeout = 10s) {
  // The lock is held whenever matching() reads the list; wait_for releases it while sleeping,
  // otherwise record could not append.
  std::unique_lock guard(callbacks.mutex);
  auto matching = [&] {
    std::vector<Callback> found;
    for (const auto& c : callbacks.list)
      if (c.message == message) found.push_back(c);
    return found;
  };
  // The result of the wait is not reported. On a timeout the caller gets the callbacks that did
  // arrive, perhaps none, and for that reason checks the size before indexing.
  callbacks.added.wait_for(guard, timeout, [&] { return matching().size() >= count; });
  return matching();
}

// A copy of the message numbers in order of arrival, taken under the lock so that later callbacks
// cannot disturb the caller.
std::vector<UINT> messages() {
  std::lock_guard guard(callbacks.mutex);
  std::vector<UINT> result;
  for (const auto& c : callbacks.list) result.push_back(c.message);
  return result;
}

// WCHAR is 16 bits wide on Windows, so the cast keeps the units as they are. The string must end
// in a zero: the length is found by scanning for it.
std::u16string text(const WCHAR* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

class WineScenario : public ::testing::Test {
 protected:
  // The order matters: the service first, then the card that connects to it, then the driver that
  // needs both. A failed ASSERT leaves here at once; the scenario's body is then skipped but
  // TearDown still runs, with whatever members were set so far.
  void SetUp() override {
    // Installed by the test command; it stops with the last process of the prefix.
    std::string failure;
    ASSERT_TRUE(wincard::startService(&failure)) << failure;
    card_ = std::make_unique<card::Card>();
    card_->start();
    ASSERT_TRUE(wincard::connected()) << wincard::error();
    driver_ = OpenDriver(L"zk8040.dll", nullptr, 0);
    ASSERT_NE(driver_, nullptr) << "the multimedia layer could not open zk8040.dll";
    // With the module handle the scenarios call the driver's exported message functions directly,
    // so they choose the raw messages and see the raw results, without the wave and MIDI functions
    // of the multimedia layer in between.
    HMODULE module = GetDriverModuleHandle(driver_);
    ASSERT_NE(module, nullptr);
    auto entry = [&](const char* name) { return reinterpret_cast<DeviceMessage>(GetProcAddress(module, name)); };
    wod_ = entry("wodMessage");
    wid_ = entry("widMessage");
    mod_ = entry("modMessage");
    mid_ = entry("midMessage");
    aux_ = entry("auxMessage");
    mxd_ = entry("mxdMessage");
    ASSERT_TRUE(wod_ && wid_ && mod_ && mid_ && aux_ && mxd_);
  }

  // The driver is closed while the card still answers, so requests it makes on closing can be
  // served; then the card stops and the connection ends. The null checks cover a SetUp that failed
  // halfway. The install scenario has stopped and disconnected the card itself, so both calls must
  // bear being repeated.
  void TearDown() override {
    if (HasFailure() && card_) printTrace();
    if (driver_) CloseDriver(driver_, 0, 0);
    if (card_) card_->stop();
    wincard::disconnect();
  }

  // What the card received, to tell where a failed scenario went wrong.
  void printTrace() const {
    // Indexed by the entry's kind, so the order must follow the values of that enumeration.
    static const char* kinds[] = {"create", "read", "write", "control", "cleanup"};
    std::printf("the card's trace:\n");
    for (const auto& e : card_->trace().entries()) {
      std::printf("  %-12s %-7s code %08lx in %lu out %lu file %llx thread %lu:", winapiText(e.device).c_str(),
                  kinds[int(e.kind)], (unsigned long)e.code, (unsigned long)e.inputSize, (unsigned long)e.outputSize,
                  (unsigned long long)e.fileId, (unsigned long)e.threadId);
      // At most the first 16 input bytes are printed, to keep one request on one line.
      for (size_t i = 0; i < e.input.size() && i < 16; i++) std::printf(" %02x", e.input[i]);
      std::printf("\n");
    }
  }
  // Narrows each 16-bit unit to a char, which is right for ASCII text such as device names; other
  // characters would be cut.
  static std::string winapiText(const std::u16string& s) { return std::string(s.begin(), s.end()); }

  // The product name the language module holds for a string id.
  static std::u16string productName(UINT id) {
    // Loaded as a data file the module gives its resources without its code being run.
    HMODULE lang = LoadLibraryExW(L"qlres32.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Zeroed, so that a missing module or an unknown id yields an empty string, which the
    // capabilities scenario reports as its own failure.
    WCHAR buffer[MAXPNAMELEN] = {};
    if (lang) {
      LoadStringW(lang, id, buffer, MAXPNAMELEN);
      FreeLibrary(lang);
    }
    return text(buffer);
  }

  // These four give references into card_, valid no longer than the card object itself.
  card::WaveOutDevice& waveOut() { return card_->as<card::WaveOutDevice>(card::DeviceType::WaveOut); }
  card::WaveInDevice& waveIn() { return card_->as<card::WaveInDevice>(card::DeviceType::WaveIn); }
  card::MidiOutDevice& midiOut() { return card_->as<card::MidiOutDevice>(card::DeviceType::MidiOut); }
  card::MidiInDevice& midiIn() { return card_->as<card::MidiInDevice>(card::DeviceType::MidiIn); }

  // Opens device 0 of a wave entry point with a function callback.
  DWORD openWave(DeviceMessage entry, const WAVEFORMATEX& format, DWORD_PTR* instance) {
    // The description lives on this stack frame, so it is there for the driver during the open
    // call and no longer. On success the driver stores its value for the client in *instance;
    // later messages pass that value back as their third argument.
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(const_cast<WAVEFORMATEX*>(&format));
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(record);
    // The entry point decides the message: wod_ gets the output open, any other entry is taken for
    // wave input.
    UINT openMessage = entry == wod_ ? WODM_OPEN : WIDM_OPEN;
    return entry(0, openMessage, reinterpret_cast<DWORD_PTR>(instance), reinterpret_cast<DWORD_PTR>(&desc),
                 CALLBACK_FUNCTION);
  }

  DWORD openMidi(DeviceMessage entry, DWORD_PTR* instance) {
    MIDIOPENDESC desc{};
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(record);
    // As in openWave: mod_ gets the output open, any other entry the input open.
    UINT openMessage = entry == mod_ ? MODM_OPEN : MIDM_OPEN;
    return entry(0, openMessage, reinterpret_cast<DWORD_PTR>(instance), reinterpret_cast<DWORD_PTR>(&desc),
                 CALLBACK_FUNCTION);
  }

  std::unique_ptr<card::Card> card_;
  HDRVR driver_ = nullptr;
  DeviceMessage wod_ = nullptr, wid_ = nullptr, mod_ = nullptr, mid_ = nullptr, aux_ = nullptr, mxd_ = nullptr;
};

// Bytes no two positions of which repeat at a short distance.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  // The same size and seed give the same bytes, so a failure can be repeated. Different seeds keep
  // the data of the scenarios apart.
  std::vector<uint8_t> data(size);
  uint32_t x = seed;
  for (auto& byte : data) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    // With seed 7 the first x is 7 * 1664525 + 1013904223 = 1025555898, whose top byte is 0x3D.
    byte = uint8_t(x >> 24);
  }
  return data;
}

// One control request on an overlapped handle of the shim; waits for it.
DWORD shimControl(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  // Returns 0 on success, otherwise the Windows error code. The structure and its event must
  // outlive the request, which holds because the function does not return while it is pending.
  OVERLAPPED ovl{};
  ovl.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;
  BOOL ok = DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize, &count, &ovl);
  // An overlapped request may finish at once or be pending; in the second case this blocks until
  // it ends. Any other error means it was never started, and count stays 0.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(file, &ovl, &count, TRUE);
  // Read before CloseHandle, which may replace the thread's last error.
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(ovl.hEvent);
  if (returned) *returned = count;
  return error;
}

// Stopping the service while the shim waits for the card's answer to a
// request, with the host's request for work pending: the unload ends the
// request itself, tells the host to detach, and the service starts again for
// a new host. This process is the card's host by hand, so that the card never
// answers. Runs before the fixture's scenarios, which need the service.
TEST(WineShim, StopEndsTheRequestsUnderWayAndLetsTheHostGo) {
  std::string failure;
  ASSERT_TRUE(wincard::startService(&failure)) << failure;
  // The shared area and the two events are made before the attach. The Global prefix puts the
  // names where code outside this session can find them too.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HostHandoff),
                                      L"Global\\" ZK_HOST_HANDOFF_AREA);
  ASSERT_NE(mapping, nullptr);
  auto* handoff = static_cast<HostHandoff*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(HostHandoff)));
  // Both events reset themselves when a wait succeeds, so one signal releases one wait. The card
  // thread below uses up the signal for the open, and the later wait on request can end only
  // through a new one, that of the control request.
  HANDLE request = CreateEventW(nullptr, FALSE, FALSE, L"Global\\" ZK_HOST_REQUEST_EVENT);
  HANDLE answer = CreateEventW(nullptr, FALSE, FALSE, L"Global\\" ZK_HOST_ANSWER_EVENT);
  ASSERT_TRUE(handoff && request && answer);
  auto openHost = [] {
    return CreateFileW(L"\\\\.\\" ZK_HOST_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  };
  HANDLE host = openHost();
  ASSERT_NE(host, INVALID_HANDLE_VALUE);
  ASSERT_EQ(shimControl(host, IOCTL_HOST_ATTACH, nullptr, 0, nullptr, 0, nullptr), 0u);
  HostDeviceName name{};
  const char16_t device[] = u"zkUnanswered0";
  // Copies the ending zero too: 13 characters and the zero make 28 bytes. The rest of the
  // structure was zeroed above.
  std::memcpy(name.Name, device, sizeof device);
  uint32_t index = 0;
  ASSERT_EQ(shimControl(host, IOCTL_HOST_ADD_DEVICE, &name, sizeof name, &index, sizeof index, nullptr), 0u);

  // The open is answered at once; the control request after it never.
  std::thread card([&] {
    if (WaitForSingleObject(request, 10000) != WAIT_OBJECT_0) return;
    handoff->Pending = 0;
    handoff->Error = 0;
    handoff->Information = 0;
    handoff->OutputSize = 0;
    handoff->EarlierCount = 0;
    // The answer names the message it belongs to. It is filled in completely before the event is
    // set, so that the waiting side does not read half an answer.
    handoff->AnswerId = handoff->Message.Id;
    SetEvent(answer);
  });
  HANDLE file = CreateFileW(L"\\\\.\\zkUnanswered0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  // Joined before the check: a failed ASSERT returns from the test, and destroying a thread still
  // joinable would end the process.
  card.join();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // This structure, its event and the message buffer belong to the pending request until
  // GetOverlappedResult collects it further down.
  OVERLAPPED get{};
  get.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> message(sizeof(HostMessage) + HOST_MAX_DATA);
  DWORD count = 0;
  // There is no work to fetch, so the request has to stay pending. An immediate end would leave
  // the unload nothing to complete, and the detach could not be observed.
  ASSERT_FALSE(DeviceIoControl(host, IOCTL_HOST_GET, nullptr, 0, message.data(), DWORD(message.size()), &count, &get));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));

  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD callerError = 0;
  // The file was opened without the overlapped flag, so the call blocks until the request ends.
  // The error is stored before the event is set and read after the join, so the two threads do not
  // race for it.
  std::thread caller([&] {
    DWORD value = 1, returned = 0;
    if (!DeviceIoControl(file, 0x7D002614, &value, sizeof value, nullptr, 0, &returned, nullptr))
      callerError = GetLastError();
    SetEvent(ended);
  });
  // Stopping before this signal could end the service with no request under way, and the case
  // meant here would not be tested.
  ASSERT_EQ(WaitForSingleObject(request, 10000), WAIT_OBJECT_0) << "the request was not handed over";
  // The shim now waits for this process's answer.
  EXPECT_TRUE(wincard::stopService(&failure)) << failure;
  // A wait with a limit, so that a request that hangs is reported before the join, which has no
  // limit.
  EXPECT_EQ(WaitForSingleObject(ended, 10000), WAIT_OBJECT_0) << "the request under way did not end";
  caller.join();
  // The error tells who ended the request: nobody answered it here, so it has to be the code the
  // shim gives on unloading.
  EXPECT_EQ(callerError, DWORD(ERROR_DEVICE_NOT_CONNECTED)) << "not ended by the shim";
  EXPECT_TRUE(GetOverlappedResult(host, &get, &count, TRUE)) << GetLastError();
  ASSERT_GE(count, sizeof(HostMessage));
  HostMessage detach;
  // The size is checked first, then the bytes are copied into a real HostMessage instead of being
  // read through a cast pointer into the byte buffer.
  std::memcpy(&detach, message.data(), sizeof detach);
  EXPECT_EQ(detach.Kind, uint32_t(HOST_DETACH));
  // Wine unloads the shim with these files still open (the detach comes from
  // the unload); later requests on them fail without reaching any driver.
  DWORD value = 1, returned = 0;
  EXPECT_FALSE(DeviceIoControl(file, 0x7D002614, &value, sizeof value, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_NE(shimControl(host, IOCTL_HOST_GET, nullptr, 0, message.data(), DWORD(message.size()), nullptr), 0u);

  ASSERT_TRUE(wincard::startService(&failure)) << failure;
  // Opened while the old host's handle is still held, so an attach that succeeds shows that the
  // old host no longer occupies the place.
  HANDLE next = openHost();
  ASSERT_NE(next, INVALID_HANDLE_VALUE);
  EXPECT_EQ(shimControl(next, IOCTL_HOST_ATTACH, nullptr, 0, nullptr, 0, nullptr), 0u) << "no new host attaches";
  CloseHandle(next);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(CloseHandle(host));
  CloseHandle(get.hEvent);
  CloseHandle(ended);
  UnmapViewOfFile(handoff);
  CloseHandle(mapping);
  CloseHandle(request);
  CloseHandle(answer);
}

TEST_F(WineScenario, DevicesAndCapabilitiesCarryTheLanguageModulesNames) {
  EXPECT_EQ(wod_(0, WODM_GETNUMDEVS, 0, 0, 0), 1u);
  EXPECT_EQ(wid_(0, WIDM_GETNUMDEVS, 0, 0, 0), 1u);
  EXPECT_EQ(mod_(0, MODM_GETNUMDEVS, 0, 0, 0), 1u);
  EXPECT_EQ(mid_(0, MIDM_GETNUMDEVS, 0, 0, 0), 1u);
  EXPECT_EQ(aux_(0, AUXDM_GETNUMDEVS, 0, 0, 0), 1u);

  // One row for each kind of device. The size is both the buffer's length and the value passed to
  // the driver as the size of the structure.
  struct Case {
    const char* label;
    DeviceMessage entry;
    UINT message;
    size_t size;
    UINT stringId;
  } cases[] = {
      {"wave output", wod_, WODM_GETDEVCAPS, sizeof(WAVEOUTCAPSW), IDS_PRODUCT_WAVE_OUT},
      {"wave input", wid_, WIDM_GETDEVCAPS, sizeof(WAVEINCAPSW), IDS_PRODUCT_WAVE_IN},
      {"MIDI output", mod_, MODM_GETDEVCAPS, sizeof(MIDIOUTCAPSW), IDS_PRODUCT_MIDI_OUT},
      {"MIDI input", mid_, MIDM_GETDEVCAPS, sizeof(MIDIINCAPSW), IDS_PRODUCT_MIDI_IN},
      {"auxiliary", aux_, AUXDM_GETDEVCAPS, sizeof(AUXCAPSW), IDS_PRODUCT_AUX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Filled with 0xCC, so a name the driver did not write shows up as garbage and cannot pass for
    // an empty or zeroed one.
    std::vector<uint8_t> caps(c.size, 0xCC);
    ASSERT_EQ(c.entry(0, c.message, 0, reinterpret_cast<DWORD_PTR>(caps.data()), c.size), DWORD(MMSYSERR_NOERROR));
    WCHAR name[MAXPNAMELEN];
    // Two 16-bit ids and a 32-bit version make 8 bytes, and the five structures share this
    // beginning, so one offset serves them all.
    std::memcpy(name, caps.data() + 8, sizeof name);  // szPname follows wMid, wPid and the version
    // The fill holds no zero, so without this text() could read past the array when the driver
    // left the name untouched.
    name[MAXPNAMELEN - 1] = 0;
    std::u16string expected = productName(c.stringId);
    EXPECT_FALSE(expected.empty()) << "qlres32.dll has no string " << c.stringId;
    EXPECT_EQ(text(name), expected);
  }
  // A device that does not exist.
  WAVEOUTCAPSW caps;
  // With one device the valid ids end at 0, so 1 is the first one out of range.
  EXPECT_EQ(wod_(1, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps), DWORD(MMSYSERR_BADDEVICEID));
}

TEST_F(WineScenario, AuxiliaryVolumeReachesTheCardAndComesBack) {
  // The low word is the left volume, the high word the right. Each becomes the upper half of a
  // 32-bit value at the card: 0x8000 turns into 0x80000000 and 0x4000 into 0x40000000.
  ASSERT_EQ(aux_(0, AUXDM_SETVOLUME, 0, 0x40008000, 0), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(card_->aux().volumeRecord(), std::make_pair(DWORD(0x80000000), DWORD(0x40000000)));
  card_->aux().setVolumeRecord(0x12340000, 0xFFFF0000);
  DWORD volume = 0;
  ASSERT_EQ(aux_(0, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume), 0), DWORD(MMSYSERR_NOERROR));
  // The way back keeps the upper halves: 0x12340000 on the left gives the low word 0x1234,
  // 0xFFFF0000 on the right the high word 0xFFFF.
  EXPECT_EQ(volume, 0xFFFF1234u);
}

TEST_F(WineScenario, WaveOutputArrivesAtTheCardBitExact) {
  waveOut().setMode(card::WaveMode::Fast);
  WAVEFORMATEX format = card::pcmFormat(22050, 16, 2);
  DWORD_PTR instance = 0;
  ASSERT_EQ(openWave(wod_, format, &instance), DWORD(MMSYSERR_NOERROR));
  // Three headers, one longer than a transfer, one not a multiple of it.
  std::vector<uint8_t> data = pattern(20000 + 8192 + 1000, 7);
  size_t sizes[] = {20000, 8192, 1000};
  // Headers and data stay in place until WOM_DONE, since the driver works on these very structures
  // and hands their addresses back.
  WAVEHDR headers[3] = {};
  size_t offset = 0;
  for (int i = 0; i < 3; i++) {
    headers[i].lpData = reinterpret_cast<LPSTR>(data.data() + offset);
    headers[i].dwBufferLength = DWORD(sizes[i]);
    offset += sizes[i];
    ASSERT_EQ(wod_(0, WODM_PREPARE, instance, reinterpret_cast<DWORD_PTR>(&headers[i]), sizeof(WAVEHDR)),
              DWORD(MMSYSERR_NOTSUPPORTED));  // the layer prepares headers itself
    // Set by hand, because these calls go past the layer that would otherwise mark the header as
    // prepared.
    headers[i].dwFlags = WHDR_PREPARED;
    ASSERT_EQ(wod_(0, WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&headers[i]), sizeof(WAVEHDR)),
              DWORD(MMSYSERR_NOERROR));
  }
  auto done = waitFor(WOM_DONE, 3);
  ASSERT_EQ(done.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(done[i].param1, reinterpret_cast<DWORD_PTR>(&headers[i])) << "headers come back in order";
    EXPECT_TRUE(headers[i].dwFlags & WHDR_DONE);
  }
  // Compared as one stream, so a gap, a repetition or a swap at the border of two headers would
  // show as well.
  EXPECT_EQ(waveOut().played(), data);
  ASSERT_EQ(wod_(0, WODM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(waitFor(WOM_CLOSE, 1).size(), 1u);
  EXPECT_EQ(messages().front(), UINT(WOM_OPEN));
}

TEST_F(WineScenario, WaveLoopPlaysExactlyItsCount) {
  waveOut().setMode(card::WaveMode::Fast);
  WAVEFORMATEX format = card::pcmFormat(11025, 8, 1);
  DWORD_PTR instance = 0;
  ASSERT_EQ(openWave(wod_, format, &instance), DWORD(MMSYSERR_NOERROR));
  const DWORD loops = 4;
  std::vector<uint8_t> data = pattern(3000, 11);
  WAVEHDR header{};
  header.lpData = reinterpret_cast<LPSTR>(data.data());
  header.dwBufferLength = DWORD(data.size());
  // One header that both begins and ends the loop, so it is repeated on its own.
  header.dwFlags = WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP;
  header.dwLoops = loops;
  ASSERT_EQ(wod_(0, WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&header), sizeof header),
            DWORD(MMSYSERR_NOERROR));
  ASSERT_EQ(waitFor(WOM_DONE, 1).size(), 1u);
  std::vector<uint8_t> expected;
  // dwLoops counts the plays in total, not the repeats after the first: 4 loops of 3000 bytes have
  // to give 12000 bytes.
  for (DWORD i = 0; i < loops; i++) expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(waveOut().played(), expected);
  ASSERT_EQ(wod_(0, WODM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
}

TEST_F(WineScenario, ResetReturnsPendingHeadersAndCloseEndsTheClient) {
  // In this mode the card keeps the writes pending instead of playing them, so the headers are
  // certain to be outstanding when close and reset are tried.
  waveOut().setMode(card::WaveMode::Held);
  WAVEFORMATEX format = card::pcmFormat(22050, 16, 1);
  DWORD_PTR instance = 0;
  ASSERT_EQ(openWave(wod_, format, &instance), DWORD(MMSYSERR_NOERROR));
  std::vector<uint8_t> data = pattern(16384, 3);
  WAVEHDR headers[2] = {};
  for (int i = 0; i < 2; i++) {
    headers[i].lpData = reinterpret_cast<LPSTR>(data.data() + i * 8192);
    headers[i].dwBufferLength = 8192;
    headers[i].dwFlags = WHDR_PREPARED;
    ASSERT_EQ(wod_(0, WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&headers[i]), sizeof(WAVEHDR)),
              DWORD(MMSYSERR_NOERROR));
  }
  // Writing a header returns before its data is at the card. Waiting for both makes the reset meet
  // requests the card really holds.
  ASSERT_TRUE(waveOut().waitForPending(2));
  // With headers queued, close is refused.
  EXPECT_EQ(wod_(0, WODM_CLOSE, instance, 0, 0), DWORD(WAVERR_STILLPLAYING));
  ASSERT_EQ(wod_(0, WODM_RESET, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  // Reset hands the headers back through the same callback as normal playing, in the order they
  // were written.
  auto done = waitFor(WOM_DONE, 2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].param1, reinterpret_cast<DWORD_PTR>(&headers[0]));
  EXPECT_EQ(done[1].param1, reinterpret_cast<DWORD_PTR>(&headers[1]));
  EXPECT_EQ(waveOut().pendingCount(), 0u);
  EXPECT_TRUE(waveOut().played().empty()) << "held data was played";
  auto states = waveOut().states();
  EXPECT_NE(std::find(states.begin(), states.end(), DWORD(4)), states.end()) << "no reset reached the card";
  ASSERT_EQ(wod_(0, WODM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(waitFor(WOM_CLOSE, 1).size(), 1u);
  // The device is free for the next client. (Wine closes the file after
  // CloseHandle returns, so the card's own count is not yet told.)
  DWORD_PTR next = 0;
  ASSERT_EQ(openWave(wod_, format, &next), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(next, instance) << "the closed client's record is used again";
  EXPECT_EQ(wod_(0, WODM_CLOSE, next, 0, 0), DWORD(MMSYSERR_NOERROR));
}

TEST_F(WineScenario, RecordingFillsHeadersWithWhatTheCardHeard) {
  waveIn().setMode(card::WaveMode::Fast);
  std::vector<uint8_t> heard = pattern(6000, 5);
  // Supplied before the start, and just as long as the two buffers together: 4000 + 2000 = 6000
  // bytes. Both headers can thus fill completely and come back without a stop.
  waveIn().supply(heard);
  WAVEFORMATEX format = card::pcmFormat(22050, 16, 1);
  DWORD_PTR instance = 0;
  ASSERT_EQ(openWave(wid_, format, &instance), DWORD(MMSYSERR_NOERROR));
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(4000), std::vector<uint8_t>(2000)};
  WAVEHDR headers[2] = {};
  for (int i = 0; i < 2; i++) {
    headers[i].lpData = reinterpret_cast<LPSTR>(buffers[i].data());
    headers[i].dwBufferLength = DWORD(buffers[i].size());
    headers[i].dwFlags = WHDR_PREPARED;
    ASSERT_EQ(wid_(0, WIDM_ADDBUFFER, instance, reinterpret_cast<DWORD_PTR>(&headers[i]), sizeof(WAVEHDR)),
              DWORD(MMSYSERR_NOERROR));
  }
  // Started after both buffers are queued, so that the first data already has a place to go.
  ASSERT_EQ(wid_(0, WIDM_START, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  auto data = waitFor(WIM_DATA, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(headers[0].dwBytesRecorded, 4000u);
  EXPECT_EQ(headers[1].dwBytesRecorded, 2000u);
  // Joined in header order and compared with the source, which checks the border between the
  // buffers as well as their contents.
  std::vector<uint8_t> recorded = buffers[0];
  recorded.insert(recorded.end(), buffers[1].begin(), buffers[1].end());
  EXPECT_EQ(recorded, heard);
  ASSERT_EQ(wid_(0, WIDM_STOP, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  ASSERT_EQ(wid_(0, WIDM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(waitFor(WIM_CLOSE, 1).size(), 1u);
}

TEST_F(WineScenario, MidiOutputPlaysShortAndLongMessages) {
  DWORD_PTR instance = 0;
  ASSERT_EQ(openMidi(mod_, &instance), DWORD(MMSYSERR_NOERROR));
  // A short message is packed with its status in the lowest byte: 0x403C90 goes out as 90 3C 40,
  // and 0x003C80 as 80 3C 00.
  ASSERT_EQ(mod_(0, MODM_DATA, instance, 0x403C90, 0), DWORD(MMSYSERR_NOERROR));
  ASSERT_EQ(mod_(0, MODM_DATA, instance, 0x003C80, 0), DWORD(MMSYSERR_NOERROR));
  uint8_t sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  MIDIHDR header{};
  header.lpData = reinterpret_cast<LPSTR>(sysex);
  header.dwBufferLength = sizeof sysex;
  header.dwFlags = MHDR_PREPARED;
  ASSERT_EQ(mod_(0, MODM_LONGDATA, instance, reinterpret_cast<DWORD_PTR>(&header), sizeof header),
            DWORD(MMSYSERR_NOERROR));
  // One callback is expected, for the long message; the two short ones have no header to return.
  auto done = waitFor(MOM_DONE, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].param1, reinterpret_cast<DWORD_PTR>(&header));
  EXPECT_TRUE(header.dwFlags & MHDR_DONE);
  // Both short messages and then the long one, 3 + 3 + 6 = 12 bytes: the kinds must not overtake
  // each other on the way to the card.
  std::vector<uint8_t> expected = {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  EXPECT_EQ(midiOut().played(), expected);
  ASSERT_EQ(mod_(0, MODM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(waitFor(MOM_CLOSE, 1).size(), 1u);
}

TEST_F(WineScenario, MidiInputArrivesWithTheCardsTimeStamps) {
  DWORD_PTR instance = 0;
  ASSERT_EQ(openMidi(mid_, &instance), DWORD(MMSYSERR_NOERROR));
  uint8_t buffer[16] = {};
  MIDIHDR header{};
  header.lpData = reinterpret_cast<LPSTR>(buffer);
  header.dwBufferLength = sizeof buffer;
  header.dwFlags = MHDR_PREPARED;
  // Queued before the start, because a long message needs a buffer to be delivered in; short ones
  // travel in the callback's parameters.
  ASSERT_EQ(mid_(0, MIDM_ADDBUFFER, instance, reinterpret_cast<DWORD_PTR>(&header), sizeof header),
            DWORD(MMSYSERR_NOERROR));
  ASSERT_EQ(mid_(0, MIDM_START, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  // The injected bytes are meant to meet reads already waiting, so that they carry the clock set
  // just before and not that of a later moment.
  ASSERT_TRUE(midiIn().waitForPendingReads(8)) << "the worker does not keep its reads pending";
  // The card's clock counts in units of 100 ns, 10000 to the millisecond, while the callback's
  // second parameter is in milliseconds: 50000 has to arrive as 5.
  midiIn().setClock(50000);  // 5 ms
  midiIn().inject({0x90, 0x3C, 0x40});
  midiIn().setClock(120000);  // 12 ms
  midiIn().inject({0xF0, 0x43, 0x12, 0xF7});
  auto shortMessages = waitFor(MIM_DATA, 1);
  ASSERT_EQ(shortMessages.size(), 1u);
  // The three bytes come back packed as for output, with the status lowest.
  EXPECT_EQ(shortMessages[0].param1, 0x403C90u);
  EXPECT_EQ(shortMessages[0].param2, 5u);
  auto longMessages = waitFor(MIM_LONGDATA, 1);
  ASSERT_EQ(longMessages.size(), 1u);
  EXPECT_EQ(longMessages[0].param1, reinterpret_cast<DWORD_PTR>(&header));
  EXPECT_EQ(longMessages[0].param2, 12u);
  // The closing F7 ends the message, so the header comes back with 4 of its 16 bytes used instead
  // of waiting to be filled.
  EXPECT_EQ(header.dwBytesRecorded, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0xF0, 0x43, 0x12, 0xF7}));
  ASSERT_EQ(mid_(0, MIDM_STOP, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  ASSERT_EQ(mid_(0, MIDM_RESET, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  ASSERT_EQ(mid_(0, MIDM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(waitFor(MIM_CLOSE, 1).size(), 1u);
  // Checked after the close callback; reads still pending then would belong to a client that is
  // gone.
  EXPECT_EQ(midiIn().pendingReads(), 0u) << "close left reads pending at the card";
}

TEST_F(WineScenario, MixerLinesControlsAndChangeCallbacks) {
  const DWORD kBass = 2, kMasterMute = 1;  // control ids of the card's own mixer
  auto& mixer = card_->as<card::MixerDevice>(card::DeviceType::Mixer);
  EXPECT_EQ(mxd_(0, MXDM_GETNUMDEVS, 0, 0, 0), 1u);
  MIXERCAPSW caps{};
  ASSERT_EQ(mxd_(0, MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps), DWORD(MMSYSERR_NOERROR));
  EXPECT_FALSE(text(caps.szPname).empty());
  EXPECT_GT(caps.cDestinations, 0u);

  DWORD_PTR instance = 0;
  ASSERT_EQ(winetests::openMixer(mxd_, record, &instance), DWORD(MMSYSERR_NOERROR));
  // The notification thread keeps its change request pending at the card.
  ASSERT_TRUE(mixer.waitForPendingNotifies(1));

  MIXERLINEW line{};
  line.cbStruct = sizeof line;
  line.dwDestination = 0;
  ASSERT_EQ(mxd_(0, MXDM_GETLINEINFO, instance, reinterpret_cast<DWORD_PTR>(&line), MIXER_GETLINEINFOF_DESTINATION),
            DWORD(MMSYSERR_NOERROR));
  EXPECT_FALSE(text(line.szName).empty());

  // A value written through the driver reaches the card and comes back as a change.
  DWORD value = 0x1000;
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof details;
  details.dwControlID = kBass;
  details.cChannels = 1;
  details.cbDetails = sizeof value;
  // The driver reads and writes through this pointer, so the later query with the same details
  // puts its result into value.
  details.paDetails = &value;
  ASSERT_EQ(mxd_(0, MXDM_SETCONTROLDETAILS, instance, reinterpret_cast<DWORD_PTR>(&details),
                 MIXER_SETCONTROLDETAILSF_VALUE),
            DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(mixer.values(kBass), std::vector<DWORD>{0x1000});
  auto changes = waitFor(MM_MIXM_CONTROL_CHANGE, 1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].param1, kBass);
  // A knob turned on the card.
  ASSERT_TRUE(mixer.setValues(kMasterMute, {1}));
  // Waits for two because the earlier change is still in the list; the new one is at index 1.
  changes = waitFor(MM_MIXM_CONTROL_CHANGE, 2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].param1, kMasterMute);

  // Cleared first, so that the 0x1000 found afterwards must have come from the driver and is not
  // left over from the write.
  value = 0;
  ASSERT_EQ(mxd_(0, MXDM_GETCONTROLDETAILS, instance, reinterpret_cast<DWORD_PTR>(&details),
                 MIXER_GETCONTROLDETAILSF_VALUE),
            DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(value, 0x1000u);
  EXPECT_EQ(mxd_(0, MXDM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));
}

// Runs last: removing the driver deletes the card's service. The driver is
// loaded again after the card process let go of its devices: the removal of
// a service with no card attached (WineSetup removes one with the card on).
TEST_F(WineScenario, InstallAndRemoveThroughTheMultimediaLayer) {
  CloseDriver(driver_, 0, 0);
  // Cleared at once, so that driver_ does not name a closed driver while the card is being
  // stopped; TearDown closes whatever it holds.
  driver_ = nullptr;
  card_->stop();
  wincard::disconnect();
  driver_ = OpenDriver(L"zk8040.dll", nullptr, 0);
  ASSERT_NE(driver_, nullptr);

  EXPECT_EQ(SendDriverMessage(driver_, DRV_QUERYCONFIGURE, 0, 0), 1);
  ASSERT_EQ(SendDriverMessage(driver_, DRV_INSTALL, 0, 0), LRESULT(DRVCNF_OK));
  HKEY waveset = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QUELLIX\\Waveset", 0, KEY_READ, &waveset), ERROR_SUCCESS)
      << "the install made no waveset library";
  DWORD current = 0, size = sizeof current, type = 0;
  EXPECT_EQ(RegQueryValueExW(waveset, L"current", nullptr, &type, reinterpret_cast<BYTE*>(&current), &size),
            ERROR_SUCCESS);
  // The registry call succeeds for a value of any type that fits the buffer, so the type needs a
  // check of its own.
  EXPECT_EQ(type, DWORD(REG_DWORD));
  RegCloseKey(waveset);

  ASSERT_EQ(SendDriverMessage(driver_, DRV_REMOVE, 0, 0), LRESULT(DRVCNF_OK));
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, L"zk804040", SERVICE_QUERY_STATUS);
  // Taken right after the open, before another call can replace it; it has a meaning only if no
  // handle came back.
  DWORD error = GetLastError();
  if (service) {
    // Deleted while still open somewhere: marked for deletion, and stopped.
    SERVICE_STATUS status{};
    // Windows deletes a service for good once its last handle is closed, so opening it may still
    // work after the removal. In that case it must at least have stopped.
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
    CloseServiceHandle(service);
  } else {
    EXPECT_EQ(error, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  CloseServiceHandle(manager);
}

}  // namespace
