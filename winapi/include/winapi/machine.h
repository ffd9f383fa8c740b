// The emulated machine: the platform's process-wide state on Linux, as the host
// and the test bench set it up. One machine runs in a process at a time.
//
// Threads: startMachine and shutdownMachine are called from one thread (the
// host's main thread), never while another thread is inside a platform call
// that shutdown would end.
#pragma once

#include <winapi/windows.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace winapi {

struct MachineOptions {
  // Host folder that holds drive C: of the emulated machine.
  std::filesystem::path root;
  // Host folder where LoadLibraryW finds "name.dll" as "libname.so".
  std::filesystem::path moduleDir;
  // Callers are administrators unless told otherwise.
  bool administrator = true;
  // Changes to the registry stay in memory and the file is written once, at
  // shutdown, instead of after every change: for fuzzing and for tests that do
  // not test persistence. A crash then loses every change of the run.
  bool registryInMemory = false;
};

// Creates the Windows directory tree under the root when missing and loads the
// registry file. Returns false (with a message in *why) when the root cannot be used.
bool startMachine(const MachineOptions& options, std::string* why = nullptr);

// Ends the machine as process exit would: every thread the platform created is
// ended at its next wait, every open handle is closed (pending requests are
// cancelled), every module is unloaded, what is left of the heap is released
// and the registry is written.
void shutdownMachine();
bool machineRunning();

// The Windows directory of the machine ("C:\WINNT") and its system directory.
std::u16string windowsDirectory();
std::u16string systemDirectory();
// Host path of a Windows path of the machine; empty when the path is refused
// (outside drive C:, "..", a device name).
std::filesystem::path hostPath(std::u16string_view windowsPath);
const std::filesystem::path& rootDirectory();
std::filesystem::path registryFile();

void setAdministrator(bool administrator);
bool isAdministrator();

// Test-only: while hidden, LoadLibraryW answers ERROR_MOD_NOT_FOUND for the module.
void hideModule(std::u16string_view name, bool hidden);

// For leak checks in tests. Service handles are counted apart
// (liveServiceHandleCount, drivers.h); COM objects the platform handed out and
// that are not released yet are counted here.
size_t liveHandleCount();
size_t liveHeapBlocks();
size_t liveComObjects();

// Test-only failures of platform calls, counted per kind from the moment set.
// Every failing call fails before it does anything.
// RegistryWrite: every call that creates or changes keys or values
// (RegCreateKey[Ex], RegSetValueEx, RegDeleteKey, RegDeleteValue).
// FileWrite: every call that creates, copies, writes or deletes files or folders on
// disk: CreateFileW of a disk file for writing or with a disposition other than
// OPEN_EXISTING, WriteFile[Ex] to a disk file, CopyFileW, DeleteFileW,
// CreateDirectoryW and RemoveDirectoryW.
// Com: CoCreateInstance and the shell link's IPersistFile::Save; the error given
// is the HRESULT they return.
// ServiceControl: every service control manager call that opens, creates,
// changes, starts, stops or deletes (OpenSCManagerW, OpenServiceW, CreateServiceW,
// ChangeServiceConfigW, StartServiceW, ControlService, DeleteService,
// LockServiceDatabase); queries, unlocks and closes never fail this way.
enum class Fault {
  HeapAlloc,
  CreateEvent,
  CreateThread,
  DeviceOpen,
  DeviceRead,
  DeviceWrite,
  DeviceControl,
  RegistryWrite,
  FileWrite,
  Com,
  ServiceControl,
};
// The nth call of the kind from now (1 = the next one) fails with error.
void failNth(Fault fault, unsigned n, DWORD error);
// Every call of the kind fails with error until cleared.
void failEvery(Fault fault, DWORD error);
void clearFaults();
// Calls of the kind made since the process started, failed or not: a fault
// sweep counts a clean run's calls to know which ones it can make fail.
unsigned long long faultCalls(Fault fault);

// Modules. While hidden, LoadLibraryW answers ERROR_MOD_NOT_FOUND for the module
// (name as LoadLibraryW takes it); the setting lasts across machines until changed.
void hideModule(std::u16string_view name, bool hidden);
struct ResourceTable;
// The resources of a loaded module; null when it has none or the handle names no module.
const ResourceTable* moduleResources(HMODULE module);

// UTF-8 <-> UTF-16 for the host side; invalid input becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

}  // namespace winapi
