// COM on this machine: per-thread initialisation and the in-process classes it
// knows, which is the shell's link object.
#include <winapi/machine.h>
#include <winapi/shlobj.h>

#include "faults.h"

#include <cstdlib>
#include <cstring>

namespace winapi {
namespace shell {
HRESULT createShellLink(REFIID riid, void** ppv);
size_t liveLinks();
}  // namespace shell

// The link is the only class this machine's COM hands out.
size_t liveComObjects() { return shell::liveLinks(); }
}  // namespace winapi

extern "C" {

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // extern "C"

namespace {

struct Apartment {
  unsigned count = 0;
  DWORD model = 0;
};
thread_local Apartment tApartment;

// The calls reach the thread's apartment through this: GCC loses an argument
// register when a Microsoft-ABI function reads a thread-local itself.
__attribute__((noinline)) Apartment& apartment() { return tApartment; }

}  // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved) return E_INVALIDARG;
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (apartment().count > 0) {
    if (apartment().model != model) return RPC_E_CHANGED_MODE;
    ++apartment().count;
    return S_FALSE;
  }
  apartment().count = 1;
  apartment().model = model;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  if (apartment().count > 0) --apartment().count;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (DWORD error; winapi::faults::hit(winapi::Fault::Com, &error)) return HRESULT(error);
  if (apartment().count == 0) return CO_E_NOTINITIALIZED;
  // The classes here are in-process servers only.
  if (rclsid != CLSID_ShellLink || !(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  return winapi::shell::createShellLink(riid, ppv);
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

}  // extern "C"
