// The mixer configuration through the whole stack: the card serves the
// input's block, announcing the size the input chooses (and now and then
// answering the size with a warning or delivering less), the driver reads it
// at the first mixer message, and every query follows (fuzz/mixer_queries.h).
// A block the driver refuses leaves every message answered
// MMSYSERR_BADDEVICEID and nothing kept; one it takes serves a callback
// client through a change and a close. Whatever the block: no read outside
// it, no crash, no status the layer does not know, no handle or heap block
// left behind but the record the driver keeps.
// ZK_FUZZ_PLANT plants the fault of fuzz/mixer_queries.h.
#include "card/mixer_device.h"
#include "fuzz/mixer_queries.h"
#include "tests/testbench/testbench.h"

namespace {

using testbench::Bench;

// The bench of the last input lives until the next one starts; the last one
// is never ended (see fuzz::atExit).
Bench* gBench = nullptr;

Bench* newBench() {
  testbench::Options options;
  options.registryInMemory = true;
  return new Bench(options);
}

card::MixerDevice& mixer(Bench& bench) { return bench.card().as<card::MixerDevice>(card::DeviceType::Mixer); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::abortOnBenchFailures();
  gBench = newBench();
  fuzz::atExit([] { fuzz::removeFolder(gBench->root()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  delete gBench;
  gBench = newBench();
  Bench& bench = *gBench;
  FuzzedDataProvider in(data, size);

  card::ConfigAnswer answer;
  size_t blockSize = in.ConsumeIntegralInRange<size_t>(0, 4096);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      answer.announcedSize = in.ConsumeIntegral<DWORD>();
      break;
    case 1:
      answer.sizeError = ERROR_MORE_DATA;
      break;
    case 2:
      answer.readShortBy = in.ConsumeIntegralInRange<DWORD>(1, 64);
      break;
    default:
      break;
  }
  std::vector<uint8_t> block = in.ConsumeBytes<uint8_t>(blockSize);
  mixer(bench).setConfiguration(block);
  mixer(bench).setConfigAnswer(answer);
  bench.card().trace().setEnabled(false);

  size_t handles = bench.liveHandles();
  MIXERCAPSW caps{};
  DWORD status = bench.mxd(0, MXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps);
  FUZZ_TRACE("block of %zu bytes: %u\n", block.size(), status);
  FUZZ_CHECK(status == MMSYSERR_NOERROR || status == MMSYSERR_BADDEVICEID);
  if (status != MMSYSERR_NOERROR) {
    FUZZ_CHECK(bench.liveHandles() == handles);
    FUZZ_CHECK(bench.mxd(0, MXDM_GETLINEINFO, 0, 0, 0) == MMSYSERR_BADDEVICEID);
    return 0;
  }
  fuzz::queryMixer([&](UINT message, DWORD_PTR p1, DWORD_PTR p2) { return bench.mxd(0, message, 0, p1, p2); }, in);

  // A callback client sees a change, and closing it stops the thread.
  size_t kept = bench.liveHandles();
  MIXEROPENDESC desc{};
  desc.dwCallback = Bench::functionCallback();
  DWORD_PTR client = 0;
  FUZZ_CHECK(bench.mxd(0, MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client), reinterpret_cast<DWORD_PTR>(&desc),
                       CALLBACK_FUNCTION) == MMSYSERR_NOERROR);
  bench.clearCallbacks();
  mixer(bench).injectChange(MM_MIXM_CONTROL_CHANGE, in.ConsumeIntegral<WORD>());
  FUZZ_CHECK(bench.waitForCallbacks(1));
  FUZZ_CHECK(bench.mxd(0, MXDM_CLOSE, client) == MMSYSERR_NOERROR);
  FUZZ_CHECK(bench.liveHandles() == kept);
  return 0;
}
