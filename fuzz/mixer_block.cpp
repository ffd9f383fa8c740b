// The mixer configuration block alone, fast: the driver's mixer routines are
// linked into this program and given the input as the block the card
// announced and delivered, with nothing else of the machine in the way but a
// device that answers at once. Blocks the check at creation refuses are never
// queried; every block it accepts gets every query (fuzz/mixer_queries.h)
// with no read or write outside the block or the caller's records.
//
// Input: 4 bytes of announced size, then the bytes the card delivers; the
// choices of the queries come from the end of the input.
// ZK_FUZZ_PLANT plants the fault of fuzz/mixer_queries.h.
#include "fuzz/mixer_queries.h"
#include "tests/testbench/testbench.h"

#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"
#include "mixer/mixer.h"
#include "setup/setup.h"

#include <winapi/io.h>

namespace {

using testbench::Bench;

// Answers the line-data, control-data and write requests at once, as a card
// whose lines are active and whose values are all 0.
class QuietMixer : public winapi::DeviceObject {
 public:
  void dispatch(const winapi::RequestPtr& request) override {
    switch (request->kind()) {
      case winapi::RequestKind::Control:
        if (request->code() == IOCTL_MIX_GET_LINE_DATA && request->outputSize() >= 4) {
          DWORD status = MIXERLINE_LINEF_ACTIVE;
          std::memcpy(request->output(), &status, 4);
          request->complete(0, 4);
        } else if (request->code() == IOCTL_MIX_GET_CONTROL_DATA) {
          if (request->outputSize()) std::memset(request->output(), 0, request->outputSize());
          request->complete(0, request->outputSize());
        } else {
          request->complete(ERROR_NOT_SUPPORTED, 0);
        }
        return;
      case winapi::RequestKind::Write:
        request->complete(0, request->inputSize());
        return;
      default:
        request->complete(0, 0);
        return;
    }
  }
  void cancel(const winapi::RequestPtr& request) override { request->complete(ERROR_OPERATION_ABORTED, 0); }
};

Bench* gBench = nullptr;
MixerRecord* gMixer = nullptr;
size_t gBaseBlocks = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::abortOnBenchFailures();
  testbench::Options options;
  options.startCard = false;
  options.loadDriver = false;
  options.registryInMemory = true;
  gBench = new Bench(options);
  hHeap = GetProcessHeap();
  ghLangDLL = LoadLibraryW(u"qlres32.dll");
  FUZZ_CHECK(ghLangDLL != nullptr);
  winapi::registerDevice(u"zkFuzzMixer", std::make_shared<QuietMixer>());
  gMixer = (MixerRecord*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(MixerRecord));
  InitializeCriticalSection(&gMixer->InstanceLock);
  InitializeCriticalSection(&gMixer->EventLock);
  gMixer->hDev = CreateFileW(u"\\\\.\\zkFuzzMixer", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  FUZZ_CHECK(gMixer->hDev != INVALID_HANDLE_VALUE);
  fuzz::atExit([] { fuzz::removeFolder(gBench->root()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  DWORD announced;
  std::memcpy(&announced, data, 4);
  // A short delivery is refused before any check; so is an absurd size.
  size_t delivered = size - 4;
  if (announced > delivered || announced < MIXER_HEADER_SIZE || announced > MIXER_CONFIG_MAX) return 0;
  gBaseBlocks = winapi::liveHeapBlocks();

  // Exactly the announced size, so a byte read past it is outside the block.
  BYTE* block = (BYTE*)HeapAlloc(hHeap, 0, announced);
  FUZZ_CHECK(block != nullptr);
  std::memcpy(block, data + 4, announced);
  MMRESULT attached = MxdAttachConfiguration(gMixer, block, announced);
  FUZZ_TRACE("block of %u bytes: %s\n", announced, attached == MMSYSERR_NOERROR ? "accepted" : "refused");
  if (attached == MMSYSERR_NOERROR) {
    FuzzedDataProvider in(data + 4 + announced, delivered - announced);
    fuzz::MixerQueryLimits limits;
    limits.deviceQueries = 12;
    fuzz::queryMixer([](UINT message, DWORD_PTR p1, DWORD_PTR p2) { return MxdMessage(gMixer, message, 0, p1, p2); },
                     in, limits);
  }
  HeapFree(hHeap, 0, block);
  gMixer->Configuration = nullptr;
  gMixer->Lines = nullptr;
  gMixer->Controls = nullptr;
  // The queries keep nothing: the events they used are back in the record's pool.
  FUZZ_CHECK(winapi::liveHeapBlocks() <= gBaseBlocks + 1);
  return 0;
}
