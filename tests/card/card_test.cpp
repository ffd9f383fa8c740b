// The card framework: publication, trace and scripted requests.
#include "tests/testbench/testbench.h"

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using testbench::Bench;
using testbench::Options;

HANDLE openDevice(const char16_t* name, DWORD access, DWORD flags) {
  std::u16string path = std::u16string(u"\\\\.\\") + name;
  return CreateFileW(path.c_str(), access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

TEST(CardTest, PublishesEveryDeviceWithItsTypeCode) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  for (const auto& device : bench.card().config().devices) {
    auto value = bench.value(Bench::parametersKey() + u"\\Device0\\Devices", device.name);
    ASSERT_TRUE(value.has_value()) << winapi::toUtf8(device.name);
    EXPECT_EQ(value->first, DWORD(REG_DWORD));
    ASSERT_EQ(value->second.size(), 4u);
    DWORD code;
    std::memcpy(&code, value->second.data(), 4);
    EXPECT_EQ(code, DWORD(device.type));
  }
}

TEST(CardTest, TraceKeepsKindCodeSizesAndInput) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE);
  DWORD volume[2] = {0x12340000, 0x56780000};
  ASSERT_TRUE(DeviceIoControl(aux, IOCTL_AUX_SET_VOLUME, volume, 8, nullptr, 0, nullptr, nullptr));
  CloseHandle(aux);
  auto trace = bench.trace(u"zkAux0");
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].kind, winapi::RequestKind::Create);
  EXPECT_EQ(trace[0].access, GENERIC_READ);
  EXPECT_EQ(trace[1].kind, winapi::RequestKind::Control);
  EXPECT_EQ(trace[1].code, DWORD(IOCTL_AUX_SET_VOLUME));
  EXPECT_EQ(trace[1].inputSize, 8u);
  EXPECT_EQ(trace[1].input, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(volume), reinterpret_cast<uint8_t*>(volume) + 8));
  EXPECT_EQ(trace[2].kind, winapi::RequestKind::Cleanup);
  EXPECT_EQ(bench.card().aux().volumeRecord(), std::make_pair(DWORD(0x12340000), DWORD(0x56780000)));
}

TEST(CardTest, ScriptedFailureHitsOnlyMatchingRequestsAndOnlyAsOftenAsAsked) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  bench.card().script().fail({u"zkAux0", winapi::RequestKind::Control, IOCTL_AUX_GET_VOLUME}, ERROR_GEN_FAILURE, 1);
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  DWORD volume[2] = {};
  DWORD caps[20];
  EXPECT_TRUE(DeviceIoControl(aux, IOCTL_AUX_GET_CAPABILITIES, nullptr, 0, caps, 80, nullptr, nullptr));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, volume, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  EXPECT_TRUE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, volume, 8, nullptr, nullptr));
  CloseHandle(aux);
}

TEST(CardTest, HeldRequestGoesOnWhenReleasedAndIsAbortedAtClose) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  auto& script = bench.card().script();
  script.pend({u"zkAux0", winapi::RequestKind::Control, std::nullopt}, 2);
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED first{}, second{};
  first.hEvent = event;
  DWORD volume[2] = {};
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, volume, 8, nullptr, &first));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(script.heldCount(), 1u);
  script.release(1);
  DWORD count = 0;
  EXPECT_TRUE(GetOverlappedResult(aux, &first, &count, TRUE));
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(volume[0], 0xFFFF0000u);

  DWORD more[2] = {1, 1};
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, more, 8, nullptr, &second));
  EXPECT_EQ(script.heldCount(), 1u);
  CloseHandle(aux);
  EXPECT_EQ(script.heldCount(), 0u);
  EXPECT_EQ(second.Internal, ULONG_PTR(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(more[0], 1u) << "an aborted request wrote its output";
  CloseHandle(event);
}

TEST(CardTest, OpensAreNeverHeldButCanBeFailed) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  auto& script = bench.card().script();
  script.pend({u"zkAux0", std::nullopt, std::nullopt}, 0);  // everything of the device
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE) << "the open was held";
  EXPECT_EQ(script.heldCount(), 0u);
  CloseHandle(aux);
  script.clear();
  script.fail({u"zkAux0", winapi::RequestKind::Create, std::nullopt}, ERROR_BUSY);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(openDevice(u"zkAux0", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
}

}  // namespace
