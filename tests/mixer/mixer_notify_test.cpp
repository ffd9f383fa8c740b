// Mixer clients and change callbacks: one notification thread per mixer while
// a client asks for callbacks, each change reaching every such client, and
// every wait bounded when the card refuses.
#include "tests/mixer/mixer_helpers.h"

#include <thread>

namespace mixertest {
namespace {

class MixerNotifyTest : public MixerTest {
 protected:
  std::vector<mmhost::CallbackRecord> mixerCallbacks() {
    std::vector<mmhost::CallbackRecord> out;
    // Other records are dropped; 0x777 is a made-up message the tests inject next to the two real
    // ones.
    for (auto& record : bench.callbacks())
      if (record.message == MM_MIXM_CONTROL_CHANGE || record.message == MM_MIXM_LINE_CHANGE || record.message == 0x777)
        out.push_back(record);
    return out;
  }
  bool waitForMixerCallbacks(size_t count) {
    // Only mixer callbacks are made in these tests.
    return bench.waitForCallbacks(count);
  }
  size_t pending() { return mixer().pendingNotifies(); }
  // Creates the mixer record (which keeps its device handle) and answers the handles live then.
  size_t recordHandles() {
    // A handle baseline must be taken after this message, or the device handle that the record
    // keeps would be counted as a leak.
    MIXERCAPSW caps{};
    EXPECT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
    return bench.liveHandles();
  }
};

TEST_F(MixerNotifyTest, ClientWithoutCallbackStartsNoThread) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, 0), MMSYSERR_NOERROR);
  EXPECT_NE(client, 0u);
  EXPECT_EQ(mixer().notifiesReceived(), 0u);
  // With no callback client no request waits at the card, so this change must go unheard, and the
  // count of requests below stays at zero.
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 3);
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
  EXPECT_TRUE(bench.callbacks().empty());
  EXPECT_EQ(mixer().notifiesReceived(), 0u);
}

TEST_F(MixerNotifyTest, CallbackClientsShareOneThreadThatStopsWithTheLast) {
  size_t handles = recordHandles();
  DWORD_PTR first = 0, second = 0, quiet = 0;
  ASSERT_EQ(open(&first, CALLBACK_FUNCTION, 1), MMSYSERR_NOERROR);
  // The first request must be at the card before the second client opens. The count of one below
  // then shows that the later opens posted none of their own.
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  ASSERT_EQ(open(&second, CALLBACK_FUNCTION, 2), MMSYSERR_NOERROR);
  ASSERT_EQ(open(&quiet, 0, 3), MMSYSERR_NOERROR);
  // One change request for the mixer, posted by one thread.
  EXPECT_EQ(mixer().notifiesReceived(), 1u);
  EXPECT_EQ(pending(), 1u);

  // This client's open started the thread, yet closing it must leave the thread running for the
  // second one.
  EXPECT_EQ(close(first), MMSYSERR_NOERROR);
  EXPECT_EQ(close(quiet), MMSYSERR_NOERROR);
  EXPECT_EQ(pending(), 1u);
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 9);
  ASSERT_TRUE(bench.waitForCallbacks(1));
  auto calls = bench.callbacks();
  ASSERT_EQ(calls.size(), 1u);
  // The first and quiet clients are closed by now, so the change reaches instance 2 alone.
  EXPECT_EQ(calls[0].instance, 2u);

  // No wait follows, so the close itself must have seen the request withdrawn and the thread's
  // handles closed before it returned.
  EXPECT_EQ(close(second), MMSYSERR_NOERROR);
  // The thread withdrew its request and is gone with its events.
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(bench.liveHandles(), handles);
}

TEST_F(MixerNotifyTest, ChangeReachesEveryCallbackClientNewestFirst) {
  DWORD_PTR clients[3] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(open(&clients[i], CALLBACK_FUNCTION, 10 + i), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  // A message number the driver has no use for is passed on unchanged, so the callbacks must carry
  // what the card sent.
  mixer().injectChange(0x777, 5);
  ASSERT_TRUE(bench.waitForCallbacks(3));
  auto calls = bench.callbacks();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The clients opened as 10, 11 and 12 are called as 12, 11 and 10.
    EXPECT_EQ(calls[i].instance, DWORD_PTR(12 - i));
    EXPECT_EQ(calls[i].message, 0x777u);
    EXPECT_EQ(calls[i].param1, 5u);
    EXPECT_EQ(calls[i].param2, 0u);
    // CALLBACK_FUNCTION is 0x00030000, and shifting it right by 16 gives DCB_FUNCTION, 3.
    EXPECT_EQ(calls[i].flags, DWORD(DCB_FUNCTION));
    EXPECT_EQ(calls[i].device, reinterpret_cast<HDRVR>(0x1234));
    EXPECT_EQ(calls[i].callback, Bench::functionCallback());
    // The calls come from the notification thread, so a client must expect them while its own code
    // runs.
    EXPECT_NE(calls[i].threadId, GetCurrentThreadId());
  }
  for (auto client : clients) EXPECT_EQ(close(client), MMSYSERR_NOERROR);
}

TEST_F(MixerNotifyTest, CallbackFlagsComeFromBitsSixteenToEighteen) {
  struct Case {
    const char* label;
    DWORD openFlags;
    DWORD flags;
  };
  // The expected value is (openFlags >> 16) & 7. For 0x00D5ABCD that is 0xD5 & 7 = 5, and for
  // 0xFFF3FFFF it is 0xFFF3 & 7 = 3.
  const Case cases[] = {
      {"function", 0x00030000, 3},
      {"event", 0x00050000, 5},
      {"function with other bits", 0xFFF3FFFF & ~0x00040000u, 3},
      {"event with other bits", 0x00D5ABCD, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Records of the row before would satisfy the wait for one callback and fill index 0.
    bench.clearCallbacks();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // For type 5 the callback value is an event handle, for type 3 a function address.
    DWORD_PTR callback = (c.flags == 5) ? reinterpret_cast<DWORD_PTR>(event) : Bench::functionCallback();
    DWORD_PTR client = 0;
    ASSERT_EQ(open(&client, c.openFlags, 0, callback), MMSYSERR_NOERROR);
    ASSERT_TRUE(mixer().waitForPendingNotifies(1));
    mixer().injectChange(MM_MIXM_LINE_CHANGE, 1);
    ASSERT_TRUE(bench.waitForCallbacks(1));
    EXPECT_EQ(bench.callbacks()[0].flags, c.flags);
    if (c.flags == 5) {
      // The record shows what was passed on; this wait shows that the event was really set. It is
      // auto-reset and made for this row, so an earlier signal cannot satisfy it.
      EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    }
    // The client is closed before its event, so no callback can meet a closed handle. It was also
    // the last client, so the next row starts a new thread.
    EXPECT_EQ(close(client), MMSYSERR_NOERROR);
    CloseHandle(event);
  }
}

TEST_F(MixerNotifyTest, ValueChangesFromEverySideNotify) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION, 7), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));

  struct Step {
    const char* label;
    // An ASSERT in such a function leaves just that function, so the loop goes on to its wait even
    // after a failed step.
    std::function<void()> act;
    DWORD message;
    DWORD id;
  };
  std::vector<Step> steps = {
      {"a control write", [&] { ASSERT_EQ(setValue(kBass, {0x1000}, 1), MMSYSERR_NOERROR); }, MM_MIXM_CONTROL_CHANGE,
       kBass},
      {"a knob on the card", [&] { ASSERT_TRUE(mixer().setValues(kMasterMute, {1})); }, MM_MIXM_CONTROL_CHANGE,
       kMasterMute},
      {"a line unplugged", [&] { mixer().setLineStatus(4, MIXERLINE_LINEF_SOURCE | MIXERLINE_LINEF_DISCONNECTED); },
       MM_MIXM_LINE_CHANGE, 4},
      {"the auxiliary volume", [&] { ASSERT_EQ(bench.aux(0, AUXDM_SETVOLUME, 0, 0x40003000), MMSYSERR_NOERROR); },
       MM_MIXM_CONTROL_CHANGE, kAuxVolume},
      {"the wave output volume", [&] { ASSERT_EQ(bench.wod(0, WODM_SETVOLUME, 0, 0x20001000), MMSYSERR_NOERROR); },
       MM_MIXM_CONTROL_CHANGE, kWaveVolume},
  };
  size_t seen = 0;
  for (auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.act();
    // Each step must add exactly one callback to those already seen, and waiting here keeps the
    // steps from mixing.
    ASSERT_TRUE(bench.waitForCallbacks(++seen));
    auto calls = bench.callbacks();
    ASSERT_EQ(calls.size(), seen);
    EXPECT_EQ(calls.back().message, step.message);
    EXPECT_EQ(calls.back().param1, step.id);
  }
  // The volumes set through the other devices are the mixer's values.
  EXPECT_EQ(value(kAuxVolume, 2), std::vector<DWORD>({0x3000, 0x4000}));
  // The wave output packs both channels into one DWORD, the first in the low word: 0x20001000
  // becomes 0x1000 and 0x2000.
  EXPECT_EQ(value(kWaveVolume, 2), std::vector<DWORD>({0x1000, 0x2000}));
  // And the other way round.
  ASSERT_EQ(setValue(kAuxVolume, {0x1111, 0x2222}, 2), MMSYSERR_NOERROR);
  DWORD volume = 0;
  ASSERT_EQ(bench.aux(0, AUXDM_GETVOLUME, 0, ptr(&volume)), MMSYSERR_NOERROR);
  EXPECT_EQ(volume, 0x22221111u);
  // This write notifies too, and its callback must be counted before the next check can rely on
  // the total.
  ASSERT_TRUE(bench.waitForCallbacks(++seen));

  // Writing the value a control already has is no change.
  ASSERT_EQ(setValue(kBass, {0x1000}, 1), MMSYSERR_NOERROR);
  // The marker proves a silence without a timed wait. Had the rewrite notified, its callback would
  // have come first and met the count, leaving the wrong message in last place.
  mixer().injectChange(0x777, 1);
  ASSERT_TRUE(bench.waitForCallbacks(++seen));
  EXPECT_EQ(bench.callbacks().back().message, 0x777u);
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
}

TEST_F(MixerNotifyTest, ChangesBetweenRequestsAreNotLost) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  // The changes follow one another without waiting for the thread to post again, so those that
  // find no request waiting must be held and delivered in order.
  for (WORD id = 0; id < 20; ++id) mixer().injectChange(MM_MIXM_CONTROL_CHANGE, id);
  ASSERT_TRUE(bench.waitForCallbacks(20));
  auto calls = bench.callbacks();
  ASSERT_EQ(calls.size(), 20u);
  for (WORD id = 0; id < 20; ++id) EXPECT_EQ(calls[id].param1, id);
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
}

TEST_F(MixerNotifyTest, ReopenedMixerGetsOnlyNewChanges) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION, 1), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  ASSERT_EQ(pending(), 0u);
  // Nobody listens to this one.
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 1);

  ASSERT_EQ(open(&client, CALLBACK_FUNCTION, 2), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  // Had the earlier change been kept for the new client, it would be delivered first, and param1
  // would be 1.
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 2);
  ASSERT_TRUE(bench.waitForCallbacks(1));
  // Closing before the records are read ends the thread, so no late callback can slip past the
  // count of one.
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  auto calls = bench.callbacks();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].param1, 2u);
  EXPECT_EQ(calls[0].instance, 2u);
}

TEST_F(MixerNotifyTest, CardRefusingChangeRequestsForGood) {
  size_t handles = recordHandles();
  // A count of 0 refuses each matching request until the script is cleared, while a positive
  // count, such as the 2 in the next test, refuses that many.
  bench.card().script().fail({kMixer, winapi::RequestKind::Control, IOCTL_MIX_REQUEST_NOTIFY}, ERROR_BUSY, 0);
  DWORD_PTR client = 0;
  // The open ends with the card's refusal, and keeps nothing.
  EXPECT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_ALLOCATED);
  EXPECT_EQ(client, 0u);
  // The open gives up after four refused requests, and ERROR_BUSY reaches the client as
  // MMSYSERR_ALLOCATED.
  EXPECT_EQ(bench.trace(kMixer, IOCTL_MIX_REQUEST_NOTIFY).size(), 4u);
  EXPECT_EQ(bench.liveHandles(), handles);

  // Refused after the first: the thread keeps retrying, and a close still ends it.
  bench.card().script().clear();
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  // Set while a request is already waiting, so that one still delivers the change below and the
  // refusals start with the request after it.
  bench.card().script().fail({kMixer, winapi::RequestKind::Control, IOCTL_MIX_REQUEST_NOTIFY}, ERROR_BUSY, 0);
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 1);
  ASSERT_TRUE(bench.waitForCallbacks(1));
  // A refused retry has been made before the close.
  size_t before = bench.trace(kMixer, IOCTL_MIX_REQUEST_NOTIFY).size();
  while (bench.trace(kMixer, IOCTL_MIX_REQUEST_NOTIFY).size() < before + 1) std::this_thread::yield();
  // The loop above saw a further request after the callback, so the thread is between refused
  // retries here. The close must end it although no request may be waiting to be withdrawn.
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.liveHandles(), handles);
}

TEST_F(MixerNotifyTest, RefusedThenAcceptedRequestStartsTheThread) {
  bench.card().script().fail({kMixer, winapi::RequestKind::Control, IOCTL_MIX_REQUEST_NOTIFY}, ERROR_BUSY, 2);
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  // Two refused requests and the accepted one make three, within the four that an open allows.
  EXPECT_EQ(bench.trace(kMixer, IOCTL_MIX_REQUEST_NOTIFY).size(), 3u);
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 4);
  ASSERT_TRUE(bench.waitForCallbacks(1));
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
}

TEST_F(MixerNotifyTest, FailedChangeRequestCallsNobody) {
  // The card takes the first request and then ends it with an error.
  bench.card().script().failAfterWork({kMixer, winapi::RequestKind::Control, IOCTL_MIX_REQUEST_NOTIFY},
                                      ERROR_GEN_FAILURE, 1);
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  // This change completes the first request, which then ends with the scripted error, so its
  // answer must not be reported to the client.
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 1);
  // The thread posts again after its pause; the next change is reported.
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  // The new request must be waiting first, as the wait above ensures; this change then arrives
  // through a request that succeeds.
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 2);
  ASSERT_TRUE(bench.waitForCallbacks(1));
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
  auto calls = bench.callbacks();
  ASSERT_EQ(calls.size(), 1u);
  // The one callback must be for change 2. A 1 here would mean that the failed answer had been
  // used.
  EXPECT_EQ(calls[0].param1, 2u);
}

TEST_F(MixerNotifyTest, EachRequestSendsThePreviousAnswer) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  // The two bytes of the id differ, so the comparison below also checks their order.
  mixer().injectChange(MM_MIXM_CONTROL_CHANGE, 0x0B0A);
  ASSERT_TRUE(bench.waitForCallbacks(1));
  // The second request is the one under test, so it must have reached the card before the close
  // ends the thread.
  ASSERT_TRUE(mixer().waitForPendingNotifies(1));
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
  auto requests = bench.trace(kMixer, IOCTL_MIX_REQUEST_NOTIFY);
  ASSERT_GE(requests.size(), 2u);
  // With no answer before it, the first request sends 16 zero bytes.
  EXPECT_EQ(requests[0].input, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(requests[0].outputSize, 16u);
  std::vector<uint8_t> answer(16, 0);
  answer[0] = 1;  // the card's change number
  // The message is a little-endian word at offset 10: 0x03D1 gives D1, then 03. The id follows at
  // 12 in the same order, 0A then 0B.
  answer[10] = MM_MIXM_CONTROL_CHANGE & 0xFF;
  answer[11] = MM_MIXM_CONTROL_CHANGE >> 8;
  answer[12] = 0x0A;
  answer[13] = 0x0B;
  EXPECT_EQ(requests[1].input, answer);
}

TEST_F(MixerNotifyTest, FailedThreadStartAnswersNoMemory) {
  // The thread's events cannot be made.
  DWORD_PTR client = 0;
  // This also creates the record beforehand, so the fault below counts from the events that the
  // open itself makes.
  size_t handles = recordHandles();
  // Failing the second event leaves the first one already made, and the handle count below checks
  // that it was closed again.
  winapi::failNth(winapi::Fault::CreateEvent, 2, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_NOMEM);
  winapi::clearFaults();
  EXPECT_EQ(bench.liveHandles(), handles);
  // The failed start must leave nothing behind that blocks a new one, so the same open has to work
  // once the fault is cleared.
  ASSERT_EQ(open(&client, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
}

}  // namespace
}  // namespace mixertest
