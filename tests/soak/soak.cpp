/*
 * Runs the driver through repeated client cycles on several threads and gathers whatever goes
 * wrong as text in a Result. Each part builds its own bench, takes a count of live handles and
 * heap blocks, starts its threads and lets a Budget decide when they stop. In the wave and MIDI
 * parts a Tracker counts the callbacks of one open client, and checkClient judges the counts after
 * the close; the mixer has a simpler tracker of its own. A failure recorded by one thread ends the
 * cycle loops of the others through the shared Failures. joinAll has to return before the leak
 * check, since a running client still holds resources.
 */
#include "tests/soak/soak.h"

#include "card/midi_device.h"
#include "card/mixer_device.h"
#include "card/wave_device.h"
#include "tests/testbench/testbench.h"

#include <winapi/mmddk.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
using testbench::Bench;

DWORD_PTR ptr(const void* p) { return reinterpret_cast<DWORD_PTR>(p); }

// Zero means that no time was given, so a part counts cycles instead. It is a plain variable, so
// it has to be set before any soak threads run, as main does.
std::chrono::milliseconds gLongForm{0};

// Much shorter than the 300 second allowance in joinAll, so a callback that stays away is normally
// reported as a failure of its cycle before the watchdog ends the process.
constexpr auto kPatience = std::chrono::seconds(20);  // for what must come soon
// A wave header that comes back with this bit still set in dwFlags is reported, just like one that
// still has WHDR_INQUEUE.
constexpr DWORD kWaveCompletedMark = 0x80000000;
constexpr size_t kMaxFailures = 20;

// Failures of all threads, kept short.
class Failures {
 public:
  // Keeps the first 20 texts and drops later ones, so a fault that repeats in every cycle cannot
  // flood the report.
  void add(std::string text) {
    std::lock_guard guard(mutex_);
    if (list_.size() < kMaxFailures) list_.push_back(std::move(text));
  }
  // Copies the list and leaves it in place, so any() still answers true afterwards.
  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return list_;
  }
  // Polled by the cycle loops before each new cycle; a cycle already under way runs to its end.
  bool any() {
    std::lock_guard guard(mutex_);
    return !list_.empty();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
};

// The callbacks of one client, counted as they arrive on whatever thread.
struct Tracker {
  // Guards every field below except the two message numbers, which are set before the open and
  // only read after it.
  std::mutex mutex;
  std::condition_variable changed;
  // Set by the client before it opens, because wave and MIDI use different messages for the same
  // two events.
  DWORD openMessage = 0, closeMessage = 0;
  unsigned opens = 0, closes = 0, afterClose = 0;
  unsigned long long calls = 0, data = 0;
  // Keyed by header address, with the number of times it came back. A missing key means never, 2
  // means a duplicate.
  std::map<DWORD_PTR, unsigned> returned;
  std::string malformed;

  // The predicate runs with the mutex held, so it may read the fields directly but must not lock
  // again. Answers false when kPatience passes first.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, done);
  }
  unsigned returns(const void* header) {
    std::lock_guard guard(mutex);
    auto it = returned.find(ptr(header));
    return it == returned.end() ? 0 : it->second;
  }
};

// Finds its client through the instance value, which is the Tracker's address given as dwInstance
// at the open. The Tracker must therefore outlive the last callback.
void CALLBACK trackCallback(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
  auto* t = reinterpret_cast<Tracker*>(instance);
  std::lock_guard guard(t->mutex);
  t->calls++;
  // Tested before this message is counted, so the first close does not count as a callback after
  // itself, while a second close does.
  if (t->closes) t->afterClose++;
  if (message == t->openMessage) {
    t->opens++;
  } else if (message == t->closeMessage) {
    t->closes++;
  } else if (message == WOM_DONE || message == MIM_LONGDATA || message == MIM_LONGERROR) {
    // For all three messages p1 is the address of the returned header. An error return counts as a
    // return too, since the client owns the buffer again.
    t->returned[p1]++;
  } else if (message == MIM_DATA || message == MIM_ERROR) {
    t->data++;
    // A short message is packed with the status in the low byte and the data bytes above it.
    // 0x400590 (note on, note 5, velocity 0x40) passes: it is below 1<<24, bit 0x80 is set and
    // 0x808000 finds no high bit in the data. 0x4005, running status passed on without its status
    // byte, fails. For MIM_ERROR only the upper limit applies.
    if (p1 >= (DWORD_PTR(1) << 24) || (message == MIM_DATA && (!(p1 & 0x80) || (p1 & 0x808000))))
      t->malformed = "malformed short message " + std::to_string(p1);
  }
  t->changed.notify_all();
}

DWORD_PTR trackerCallback() { return reinterpret_cast<DWORD_PTR>(&trackCallback); }

// Open and close callbacks once each, nothing after the close, every
// header back exactly once with its flags final.
template <class Header>
void checkClient(Tracker& t, const std::vector<Header*>& headers, DWORD done, DWORD forbidden,
                 const std::string& where, Failures& failures, unsigned long long* checked) {
  // Call this after the client's close was answered, or the close callback may not be counted yet.
  // Header can be WAVEHDR or MIDIHDR, as only dwFlags is read.
  std::lock_guard guard(t.mutex);
  if (t.opens != 1 || t.closes != 1)
    failures.add(where + ": " + std::to_string(t.opens) + " open and " + std::to_string(t.closes) + " close callbacks");
  if (t.afterClose) failures.add(where + ": " + std::to_string(t.afterClose) + " callbacks after the close");
  if (!t.malformed.empty()) failures.add(where + ": " + t.malformed);
  for (size_t i = 0; i < headers.size(); ++i) {
    auto it = t.returned.find(ptr(headers[i]));
    unsigned n = it == t.returned.end() ? 0 : it->second;
    // A header with the wrong count is reported once and its flags are not looked at, because a
    // lost header has no final flags to judge.
    if (n != 1) {
      failures.add(where + ": header " + std::to_string(i) + (n ? " came back " + std::to_string(n) + " times" : " was lost"));
      continue;
    }
    // One bit of done is enough to pass, while a single bit of forbidden is enough to fail.
    if (!(headers[i]->dwFlags & done) || (headers[i]->dwFlags & forbidden))
      failures.add(where + ": header " + std::to_string(i) + " came back with flags " + std::to_string(headers[i]->dwFlags));
  }
  *checked += headers.size();
}

// Runs until the cycles are done or the time is up.
struct Budget {
  // The deadline is fixed at construction, so threads that share one Budget stop at the same
  // moment however late each of them started.
  explicit Budget(const Options& o) : options(o), end(Clock::now() + o.duration) {}
  // With a duration the cycle count is ignored. Without one, cycles = 3 admits cycles 0, 1 and 2.
  // The check comes between cycles, so the last cycle may end after the deadline.
  bool more(unsigned cycle) const {
    return options.duration.count() ? Clock::now() < end : cycle < options.cycles;
  }
  // A reference, so the Options must outlive the Budget.
  const Options& options;
  Clock::time_point end;
};

// Waits for the threads; a thread that does not finish long after the budget is a hang.
void joinAll(std::vector<std::thread>& threads, const Options& options, const char* what) {
  std::atomic<size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  // std::thread::join has no timeout, so a second thread keeps the time while this one blocks in
  // the joins.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The allowance is added to the requested duration: a run of 10 minutes is given up after 15,
    // a run by cycles after 5. The planted hang gets 5 seconds so that its self-test ends soon.
    auto limit = options.duration + std::chrono::seconds(options.plant == "hang" ? 5 : 300);
    if (!finished.wait_for(lock, limit, [&] { return done.load() == threads.size(); })) {
      std::fprintf(stderr, "soak: hang: %s: %zu of %zu threads did not finish\n", what, threads.size() - done.load(),
                   threads.size());
      // A stuck thread can be neither joined nor stopped, so the process ends here. The self-test
      // looks for this SIGABRT and for the line printed above.
      std::abort();
    }
  });
  for (auto& t : threads) {
    t.join();
    // Counting under the mutex keeps the watchdog from checking the count, missing the
    // notification and then sleeping until the limit.
    std::lock_guard guard(mutex);
    done++;
    finished.notify_all();
  }
  // The watchdog uses the locals above by reference, so it has to end before they do.
  watchdog.join();
}

WAVEFORMATEX pcm(DWORD rate, WORD bits, WORD channels) { return card::pcmFormat(rate, bits, channels); }

// The header points into data, and its own address identifies it to the driver and in
// Tracker::returned. An object must therefore stay where it was built, which is why callers hold
// it by unique_ptr.
struct WaveBuffer {
  WaveBuffer(size_t size, std::mt19937& rng, DWORD flags, DWORD loops) : data(size) {
    for (auto& b : data) b = uint8_t(rng());
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = DWORD(size);
    header.dwFlags = flags;
    header.dwLoops = loops;
  }
  std::vector<uint8_t> data;
  WAVEHDR header{};
};

// Four wave outputs, zkWaveOut0 to zkWaveOut3, give each wave thread a device of its own; the
// digit is made by adding i to u'0'.
card::CardConfig soakCard() {
  card::CardConfig config;
  for (int i = 0; i < 4; ++i) config.devices.push_back({card::DeviceType::WaveOut, u"zkWaveOut" + std::u16string(1, char16_t(u'0' + i))});
  config.devices.push_back({card::DeviceType::MidiIn, u"zkMidiIn0"});
  config.devices.push_back({card::DeviceType::Aux, u"zkAux0"});
  config.devices.push_back({card::DeviceType::Mixer, u"zkMixer0"});
  return config;
}

std::unique_ptr<Bench> makeBench() {
  testbench::Options options;
  options.card = soakCard();
  options.registryInMemory = true;
  auto bench = std::make_unique<Bench>(options);
  bench->card().trace().setEnabled(false);  // it would keep every request of the run
  return bench;
}

// The handles and heap blocks held once every record the driver keeps exists.
struct Baseline {
  size_t handles, blocks;
  static Baseline now() { return {winapi::liveHandleCount(), winapi::liveHeapBlocks()}; }
  // Any difference counts, a drop as well as a rise. Threads that open or close handles must have
  // ended, or their passing handles would look like leaks.
  void check(const char* what, Failures& failures) const {
    Baseline after = now();
    if (after.handles != handles || after.blocks != blocks)
      failures.add(std::string(what) + ": " + std::to_string(after.handles) + " handles and " +
                   std::to_string(after.blocks) + " heap blocks live at the end, " + std::to_string(handles) + " and " +
                   std::to_string(blocks) + " after the first open of every device");
  }
};

// Call this after the last check, since failures added later would not be in the result.
Result finish(Failures& failures, Clock::time_point start, unsigned long long cycles, unsigned long long headers,
              unsigned long long callbacks) {
  Result result;
  result.failures = failures.take();
  result.cycles = cycles;
  result.headers = headers;
  result.callbacks = callbacks;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// --- wave output -------------------------------------------------------------

// One client's cycle on wave output index `device`: open, headers in one of
// four patterns, close. Answers false when the client could not be closed.
void waveCycle(Bench& bench, card::WaveOutDevice& card, UINT device, unsigned cycle, std::mt19937& rng,
               const Options& options, Failures& failures, std::atomic<unsigned long long>& headersChecked,
               std::atomic<unsigned long long>& callbacks) {
  const std::string where = "wave output " + std::to_string(device) + " cycle " + std::to_string(cycle);
  // Lives on this stack frame while the driver holds its address, so the client has to be closed
  // before the function returns.
  Tracker t;
  t.openMessage = WOM_OPEN;
  t.closeMessage = WOM_CLOSE;
  static const DWORD kRates[] = {8000, 11025, 22050, 44100};
  WAVEFORMATEX format = pcm(kRates[rng() % 4], rng() % 2 ? 16 : 8, WORD(1 + rng() % 2));
  WAVEOPENDESC desc{};
  desc.hWave = reinterpret_cast<HWAVE>(DWORD_PTR(0x3A70 + device));
  desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
  desc.dwCallback = trackerCallback();
  desc.dwInstance = ptr(&t);
  DWORD_PTR client = 0;
  // Cleared before the open, so that played() holds this cycle's bytes alone when it is compared
  // below.
  card.clearPlayed();
  if (DWORD s = bench.wod(device, WODM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION)) {
    failures.add(where + ": open answered " + std::to_string(s));
    return;
  }

  // Each buffer has its own allocation, so header addresses stay valid while the vector grows.
  std::vector<std::unique_ptr<WaveBuffer>> buffers;
  // WHDR_PREPARED is set by hand because no prepare message is sent here, and a write is only
  // valid for a prepared header.
  auto add = [&](size_t size, DWORD flags = 0, DWORD loops = 0) {
    buffers.push_back(std::make_unique<WaveBuffer>(size, rng, WHDR_PREPARED | flags, loops));
  };
  // 0 plays straight through, 1 loops, 2 resets after the writes, 3 writes while paused. All but
  // pattern 1 use six plain headers.
  const unsigned pattern = rng() % 4;
  DWORD loops = 0;
  switch (pattern) {
    case 1:  // a loop of three headers, then one more
      // Gives 2 to 4 passes. The count goes in dwLoops of the header that begins the loop.
      loops = 2 + rng() % 3;
      add(1 + rng() % 12000, WHDR_BEGINLOOP, loops);
      add(1 + rng() % 12000);
      add(1 + rng() % 12000, WHDR_ENDLOOP);
      add(1 + rng() % 12000);
      break;
    default:
      for (int i = 0; i < 6; ++i) add(1 + rng() % 24000);
      break;
  }
  // The pause comes before the first write, so all six headers queue up before any of them may
  // play.
  if (pattern == 3 && bench.wod(device, WODM_PAUSE, client)) failures.add(where + ": pause failed");
  for (auto& b : buffers)
    if (DWORD s = bench.wod(device, WODM_WRITE, client, ptr(&b->header), sizeof(WAVEHDR)))
      failures.add(where + ": write answered " + std::to_string(s));
  if (pattern == 3 && bench.wod(device, WODM_RESTART, client)) failures.add(where + ": restart failed");

  std::vector<WAVEHDR*> headers;
  for (auto& b : buffers) headers.push_back(&b->header);
  // Reads t.returned without locking, so the caller must hold t.mutex. It asks only whether each
  // header came back at all; checkClient finds duplicates later.
  auto allBack = [&] {
    for (auto* h : headers) {
      auto it = t.returned.find(ptr(h));
      if (it == t.returned.end()) return false;
    }
    return true;
  };
  // No waiting in this branch: a reset must have returned every header by the time it answers.
  // Played bytes are not compared, since the reset may cut the output anywhere.
  if (pattern == 2) {
    if (DWORD s = bench.wod(device, WODM_RESET, client)) failures.add(where + ": reset answered " + std::to_string(s));
    std::lock_guard guard(t.mutex);
    if (!allBack()) failures.add(where + ": headers still out after the reset answered");
  } else {
    if (!t.waitFor(allBack)) failures.add(where + ": headers not back in time");
    // What the card played is what was written, loop repetitions included.
    std::vector<uint8_t> expected;
    auto put = [&](size_t i) { expected.insert(expected.end(), buffers[i]->data.begin(), buffers[i]->data.end()); };
    // dwLoops is the total number of passes, not the number of extra ones: with loops = 2 the
    // expected order is 0 1 2 0 1 2 3.
    if (pattern == 1) {
      for (DWORD r = 0; r < loops; ++r)
        for (size_t i = 0; i < 3; ++i) put(i);
      put(3);
    } else {
      for (size_t i = 0; i < buffers.size(); ++i) put(i);
    }
    if (card.played() != expected)
      failures.add(where + ": the card played " + std::to_string(card.played().size()) + " bytes, " +
                   std::to_string(expected.size()) + " written");
  }
  // Plants fire once per run, on one thread, so at least two cycles are needed. They come before
  // the close, so that the duplicate shows up as a second return and not as a callback after the
  // close.
  if (cycle == 1 && device == 0) {
    // DriverCallback takes the callback type in its low bits, while the open flags carry it in the
    // high word, so CALLBACK_FUNCTION (0x00030000) becomes 3.
    if (options.plant == "duplicate")  // the first header handed back once more
      DriverCallback(desc.dwCallback, HIWORD(CALLBACK_FUNCTION), reinterpret_cast<HDRVR>(desc.hWave), WOM_DONE,
                     desc.dwInstance, ptr(headers[0]), 0);
    // The handle is dropped without CloseHandle, so the final count is one higher than the
    // baseline.
    if (options.plant == "leak") CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Nobody else knows this event, so it is never set and the thread stays here until the
    // watchdog aborts.
    if (options.plant == "hang") WaitForSingleObject(CreateEventW(nullptr, TRUE, FALSE, nullptr), INFINITE);
  }
  // A close is refused while headers are queued. That is recorded as a failure, then a reset
  // empties the queue so that the second close can succeed and the tracker is not left in use.
  DWORD s = bench.wod(device, WODM_CLOSE, client);
  if (s == WAVERR_STILLPLAYING) {
    failures.add(where + ": close found headers still queued");
    bench.wod(device, WODM_RESET, client);
    s = bench.wod(device, WODM_CLOSE, client);
  }
  if (s) failures.add(where + ": close answered " + std::to_string(s));
  unsigned long long checked = 0;
  checkClient(t, headers, WHDR_DONE, WHDR_INQUEUE | kWaveCompletedMark, where, failures, &checked);
  headersChecked += checked;
  callbacks += t.calls;
}

}  // namespace

std::chrono::milliseconds longForm() { return gLongForm; }
void setLongForm(std::chrono::milliseconds duration) { gLongForm = duration; }

// Runs in three steps: open each output once to warm up and match it to its card device, let four
// threads cycle, then compare resources with the baseline.
Result waveOutputSoak(const Options& options) {
  auto bench = makeBench();
  Failures failures;
  // Which card device each driver index opens, found by a first open of each
  // (which also creates the records and workers the driver keeps).
  std::vector<card::WaveOutDevice*> cards(4, nullptr);
  for (UINT device = 0; device < 4; ++device) {
    WAVEFORMATEX format = pcm(22050, 16, 2);
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    DWORD_PTR client = 0;
    if (bench->wod(device, WODM_OPEN, ptr(&client), ptr(&desc), CALLBACK_NULL)) {
      failures.add("wave output " + std::to_string(device) + " does not open");
      return finish(failures, Clock::now(), 0, 0, 0);
    }
    for (size_t i = 0; i < 4; ++i) {
      auto& c = bench->card().as<card::WaveOutDevice>(card::DeviceType::WaveOut, i);
      // One client is open at a time in this loop, so the card device that reports a client is the
      // one this driver index leads to.
      if (c.clients() == 1) cards[device] = &c;
    }
    bench->wod(device, WODM_CLOSE, client);
  }
  for (auto* c : cards) c->setMode(card::WaveMode::Fast);
  // Taken after the first opens, otherwise the records and workers that the driver keeps would
  // count as leaks.
  const Baseline baseline = Baseline::now();
  const auto start = Clock::now();
  std::atomic<unsigned long long> cycles{0}, headers{0}, callbacks{0};
  Budget budget(options);
  std::vector<std::thread> threads;
  for (UINT device = 0; device < 4; ++device) {
    // device is captured by value because the loop variable moves on. The rest is captured by
    // reference and outlives the threads, which joinAll waits for.
    threads.emplace_back([&, device] {
      // A fixed seed per device gives each thread the same series of random numbers in every run,
      // and a different one from its neighbours.
      std::mt19937 rng(1000 + device);
      for (unsigned cycle = 0; budget.more(cycle) && !failures.any(); ++cycle) {
        waveCycle(*bench, *cards[device], device, cycle, rng, options, failures, headers, callbacks);
        cycles++;
        // One thread is enough to clear the record for all four; it does so after cycles 15, 31,
        // 47 and so on.
        if (device == 0 && cycle % 16 == 15) mmhost::clearCallbacks();  // the layer's record would only grow
      }
    });
  }
  joinAll(threads, options, "wave output");
  baseline.check("wave output", failures);
  return finish(failures, start, cycles, headers, callbacks);
}

// --- MIDI input --------------------------------------------------------------

Result midiInputSoak(const Options& options) {
  auto bench = makeBench();
  Failures failures;
  auto& port = bench->card().as<card::MidiInDevice>(card::DeviceType::MidiIn);
  const Baseline baseline = Baseline::now();
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> cycles{0}, headers{0}, callbacks{0};

  // The flood: notes, running status, real-time bytes and system exclusive
  // messages, without pause, whether input is started or not.
  std::thread flood([&] {
    uint8_t note = 0;
    while (!stop) {
      // The note runs through 0 to 127 and also picks the message kind. Case 1 directly follows a
      // case 0, so its missing status is 0x90; the one exception is the very first message, note
      // 1, which has no status before it.
      note = uint8_t((note + 1) & 0x7F);
      switch (note % 5) {
        case 0: port.inject({0x90, note, 0x40}); break;
        case 1: port.inject({note, 0x00}); break;  // running status
        case 2: port.inject({0xF8}); break;
        // Eight bytes in all, while buffers hold 4 to 63, so some messages do not fit in one
        // buffer.
        case 3: port.inject({0xF0, 0x01, note, 0x03, 0x04, 0x05, 0x06, 0xF7}); break;
        default: port.inject({0x80, note, 0x00}); break;
      }
      std::this_thread::yield();
    }
  });
  std::thread controller([&] {
    Budget budget(options);
    std::mt19937 rng(77);
    for (unsigned cycle = 0; budget.more(cycle) && !failures.any(); ++cycle) {
      const std::string where = "MIDI input cycle " + std::to_string(cycle);
      Tracker t;
      t.openMessage = MIM_OPEN;
      t.closeMessage = MIM_CLOSE;
      MIDIOPENDESC desc{};
      desc.hMidi = reinterpret_cast<HMIDI>(0x4D1D);
      desc.dwCallback = trackerCallback();
      desc.dwInstance = ptr(&t);
      DWORD_PTR client = 0;
      if (DWORD s = bench->mid(0, MIDM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION)) {
        failures.add(where + ": open answered " + std::to_string(s));
        break;
      }
      struct Buffer {
        explicit Buffer(DWORD size) : data(size) {
          header.lpData = reinterpret_cast<LPSTR>(data.data());
          header.dwBufferLength = size;
          header.dwFlags = MHDR_PREPARED;
        }
        std::vector<uint8_t> data;
        MIDIHDR header{};
      };
      std::vector<std::unique_ptr<Buffer>> buffers;
      // Also used while input is stopped, so buffers are added in both states.
      auto addBuffers = [&](int count) {
        for (int i = 0; i < count; ++i) {
          auto& b = *buffers.emplace_back(std::make_unique<Buffer>(DWORD(4 + rng() % 60)));
          if (DWORD s = bench->mid(0, MIDM_ADDBUFFER, client, ptr(&b.header), sizeof(MIDIHDR)))
            failures.add(where + ": add buffer answered " + std::to_string(s));
        }
      };
      // Starts input and waits for that many further callbacks of any kind. The count is read
      // before the start, so callbacks that arrive while the start is still being answered are
      // included.
      auto run = [&](unsigned long long more) {
        unsigned long long seen;
        {
          std::lock_guard guard(t.mutex);
          seen = t.calls;
        }
        if (DWORD s = bench->mid(0, MIDM_START, client)) failures.add(where + ": start answered " + std::to_string(s));
        if (!t.waitFor([&] { return t.calls >= seen + more; })) failures.add(where + ": the flood stopped arriving");
      };
      addBuffers(4);
      run(20);
      if (DWORD s = bench->mid(0, MIDM_STOP, client)) failures.add(where + ": stop answered " + std::to_string(s));
      addBuffers(2);
      run(10);
      // Buffers the flood has not used are still with the driver; the reset must bring them back,
      // or checkClient would call them lost and the close could be refused.
      if (DWORD s = bench->mid(0, MIDM_RESET, client)) failures.add(where + ": reset answered " + std::to_string(s));
      DWORD s = bench->mid(0, MIDM_CLOSE, client);
      if (s) failures.add(where + ": close answered " + std::to_string(s));
      std::vector<MIDIHDR*> list;
      for (auto& b : buffers) list.push_back(&b->header);
      unsigned long long checked = 0;
      checkClient(t, list, MHDR_DONE, MHDR_INQUEUE, where, failures, &checked);
      // Only system exclusive bytes are collected.
      for (auto& b : buffers)
        for (DWORD i = 0; i < b->header.dwBytesRecorded && i < b->data.size(); ++i)
          if (b->data[i] >= 0x80 && b->data[i] != 0xF0 && b->data[i] != 0xF7)
            failures.add(where + ": a buffer holds the byte " + std::to_string(b->data[i]));
      headers += checked;
      callbacks += t.calls;
      cycles++;
      // Stops only after this cycle was checked and counted; a client that did not close would get
      // in the way of the next open.
      if (s) break;
      if (cycle % 16 == 15) mmhost::clearCallbacks();
    }
  });
  std::vector<std::thread> threads;
  // The flood is left out of the watched threads because it runs until stop is set, which happens
  // after this join.
  threads.push_back(std::move(controller));
  joinAll(threads, options, "MIDI input");
  // Set only once the controller has ended, because run() waits for the flood and would time out
  // without it.
  stop = true;
  flood.join();
  baseline.check("MIDI input", failures);
  return finish(failures, start, cycles, headers, callbacks);
}

// --- mixer -------------------------------------------------------------------

namespace {

// Control ids of the card's own mixer, and its counts.
enum : DWORD { kMasterVolume = 0, kMasterMute = 1, kBass = 2, kWaveVolume = 6, kLines = 13, kControls = 18 };

struct MixerTracker {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned long long calls = 0;
  bool closed = false;
  unsigned afterClose = 0;
  std::string malformed;
};

// Only the two change messages are expected here. Control ids must be 0 to 17 and line ids 0 to
// 12; any other id or message is kept as malformed.
void CALLBACK mixerCallback(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
  auto* t = reinterpret_cast<MixerTracker*>(instance);
  std::lock_guard guard(t->mutex);
  t->calls++;
  if (t->closed) t->afterClose++;
  if (message == MM_MIXM_CONTROL_CHANGE ? p1 >= kControls : message == MM_MIXM_LINE_CHANGE ? p1 >= kLines : true)
    t->malformed = "callback " + std::to_string(message) + " for id " + std::to_string(p1);
  t->changed.notify_all();
}

// The number of values becomes the channel count, so the caller must pass as many as the control
// takes: one for bass, two for the volumes.
DWORD setControl(Bench& bench, DWORD id, std::vector<DWORD> values) {
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = id;
  d.cChannels = DWORD(values.size());
  d.cbDetails = 4;
  d.paDetails = values.data();
  return bench.mxd(0, MXDM_SETCONTROLDETAILS, 0, ptr(&d), MIXER_SETCONTROLDETAILSF_VALUE);
}

DWORD openMixer(Bench& bench, DWORD_PTR* client, MixerTracker* t) {
  MIXEROPENDESC desc{};
  desc.hmx = reinterpret_cast<HMIXER>(0x1234);
  desc.dwCallback = reinterpret_cast<DWORD_PTR>(&mixerCallback);
  desc.dwInstance = ptr(t);
  return bench.mxd(0, MXDM_OPEN, ptr(client), ptr(&desc), CALLBACK_FUNCTION);
}

// Requests on the mixer's handle take an event from the mixer's pool, which
// grows (one heap block and one event each) to the most requests ever made
// at once and then stays: as many as there are threads that write.
constexpr long kWriters = 2;

// Handles and blocks must have grown by the same amount, 0 or 1. One more of each passes; one
// handle without a block fails, and so do two of each. The signed type lets a drop show as
// negative and fail.
bool withinPool(const Baseline& baseline) {
  long handles = long(winapi::liveHandleCount()) - long(baseline.handles);
  long blocks = long(winapi::liveHeapBlocks()) - long(baseline.blocks);
  return handles == blocks && handles >= 0 && handles < kWriters;
}

}  // namespace

Result mixerSoak(const Options& options) {
  auto bench = makeBench();
  Failures failures;
  auto& mixer = bench->card().as<card::MixerDevice>(card::DeviceType::Mixer);
  mixer.setRecording(false);
  // The mixer's record and its handle stay from the first use on.
  {
    MixerTracker t;
    DWORD_PTR client = 0;
    if (openMixer(*bench, &client, &t) || bench->mxd(0, MXDM_CLOSE, client)) {
      failures.add("the mixer does not open");
      return finish(failures, Clock::now(), 0, 0, 0);
    }
  }
  const Baseline baseline = Baseline::now();
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> cycles{0}, writes{0}, callbacks{0};
  std::vector<std::thread> changers;
  // Two threads write controls through the driver; the card turns its own knobs.
  for (int w = 0; w < kWriters; ++w) {
    changers.emplace_back([&, w] {
      std::mt19937 rng(500 + w);
      static const DWORD kIds[] = {kMasterVolume, kBass, kWaveVolume};
      while (!stop) {
        DWORD id = kIds[rng() % 3];
        // The bass control gets a single value, the two volumes one for left and one for right.
        std::vector<DWORD> values(id == kBass ? 1 : 2);
        for (auto& v : values) v = rng() & 0xFFFF;
        if (DWORD s = setControl(*bench, id, values)) failures.add("control write answered " + std::to_string(s));
        writes++;
      }
    });
  }
  // Toggles mute between 1 and 0 on the card itself, so changes also arise without a driver
  // request. It is not one of kWriters, as it takes no event from the pool.
  changers.emplace_back([&] {
    DWORD mute = 0;
    while (!stop) {
      mixer.setValues(kMasterMute, {mute ^= 1});
      std::this_thread::yield();
    }
  });
  // Clients come and go with callbacks, two at a time.
  Budget budget(options);
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (unsigned cycle = 0; budget.more(cycle) && !failures.any(); ++cycle) {
        const std::string where = "mixer client " + std::to_string(c) + " cycle " + std::to_string(cycle);
        MixerTracker t;
        DWORD_PTR client = 0;
        if (DWORD s = openMixer(*bench, &client, &t)) {
          failures.add(where + ": open answered " + std::to_string(s));
          break;
        }
        {
          std::unique_lock lock(t.mutex);
          // Changes come from the other threads without a pause, so five callbacks prove that this
          // client is being served while the other one comes and goes.
          if (!t.changed.wait_for(lock, kPatience, [&] { return t.calls >= 5; }))
            failures.add(where + ": changes stopped arriving");
        }
        // Sent with t.mutex released, because a callback in progress needs that mutex to finish.
        if (DWORD s = bench->mxd(0, MXDM_CLOSE, client)) failures.add(where + ": close answered " + std::to_string(s));
        std::lock_guard guard(t.mutex);
        t.closed = true;
        if (!t.malformed.empty()) failures.add(where + ": " + t.malformed);
        callbacks += t.calls;
        cycles++;
      }
    });
  }
  // The clients go first: each waits for changes, so stopping the changers earlier would leave
  // them waiting until kPatience ran out.
  joinAll(clients, options, "mixer clients");
  stop = true;
  // The writers must have ended before the pool is measured, so that no request is still in
  // progress.
  for (auto& t : changers) t.join();
  // A callback to a closed client would find its tracker gone; the sanitizers
  // see that. What is left must be what was there before, and the pool.
  if (!withinPool(baseline))
    failures.add("mixer: " + std::to_string(winapi::liveHandleCount()) + " handles and " +
                 std::to_string(winapi::liveHeapBlocks()) + " heap blocks live at the end, " +
                 std::to_string(baseline.handles) + " and " + std::to_string(baseline.blocks) +
                 " after the first open, beyond what the request event pool explains");
  // The number of control writes takes the place of the header count, as the mixer has no headers.
  return finish(failures, start, cycles, writes, callbacks);
}

}  // namespace soak
