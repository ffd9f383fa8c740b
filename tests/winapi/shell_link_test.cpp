// COM's apartments and the shell's link object, against the public calls.
#include "tests/testbench/testbench.h"

#include <winapi/machine.h>
#include <winapi/shlobj.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Gives each test a Bench of its own. gtest builds a new fixture object per test and destroys it
// after the body, and onFreshThread joins its thread before returning, so the bench outlives every
// COM call made on those threads.
class ShellLinkTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the platform stands before the first call. The card and the
  // driver stay off because these tests use only COM, the link object and files.
  void SetUp() override {
    testbench::Options options;
    options.startCard = false;
    options.loadDriver = false;
    bench_ = std::make_unique<testbench::Bench>(options);
  }
  std::unique_ptr<testbench::Bench> bench_;
};

// Each check runs on a thread of its own, whose apartment starts uninitialised.
template <class F>
void onFreshThread(F f) {
  // The join keeps the checks in order and lets the callable refer to the caller's locals. A
  // failed ASSERT inside the callable leaves only the callable, so it skips the releases and
  // CoUninitialize below it, while the test body goes on after the join.
  std::thread thread(f);
  thread.join();
}

TEST_F(ShellLinkTest, ApartmentAndCreationRefusals) {
  onFreshThread([] {
    // Starts as a non-null dummy, so the null check below proves that the refused creation cleared
    // the output.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // A repeated initialisation of the same kind answers S_FALSE but still counts, so it needs its
    // own CoUninitialize. The refused change of mode on the next line does not count, which is why
    // two calls close the test and not three.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // An interface ID stands in the class argument here, an ID under which no class is registered.
    EXPECT_EQ(CoCreateInstance(IID_IPersistFile, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // The class is known, but only as an in-process server, so asking for a local server finds
    // nothing.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    IUnknown* outer = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&outer), S_OK);
    // A non-null outer object asks for aggregation. IID_IUnknown is the one interface COM allows
    // in that case, so the refusal is about aggregation and not about the interface.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CLASS_E_NOAGGREGATION);
    // The class is right and the interface is wrong: a class ID is passed where the object looks
    // for an interface it supports.
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, CLSID_ShellLink, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // Zero means this was the last reference, so the refused aggregation above kept none on the
    // outer object.
    EXPECT_EQ(outer->Release(), 0u);
    CoUninitialize();
    CoUninitialize();
  });
}

// Fills a link, saves it, then loads the file into a second object and compares each field. The
// dirty state is followed on the way: clean when new, dirty after the setters, clean again after a
// remembered save.
TEST_F(ShellLinkTest, SaveAndLoadKeepEveryField) {
  onFreshThread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IShellLinkW* link = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void**)&link), S_OK);
    IPersistFile* file = nullptr;
    ASSERT_EQ(link->QueryInterface(IID_IPersistFile, (void**)&file), S_OK);
    EXPECT_EQ(file->IsDirty(), S_FALSE);
    WCHAR text[MAX_PATH];
    EXPECT_EQ(link->GetPath(text, MAX_PATH, nullptr, 0), S_FALSE) << "no target yet";
    EXPECT_EQ(link->SetPath(nullptr), E_INVALIDARG);
    link->SetPath(u"C:\\WINNT\\system32\\tool.exe");
    // The last character lies outside ASCII, so the comparison after loading also shows that the
    // file keeps wide text.
    link->SetDescription(u"A tool \u00E9");
    link->SetArguments(u"-x");
    link->SetWorkingDirectory(u"C:\\WINNT");
    link->SetIconLocation(u"C:\\WINNT\\tool.ico", 2);
    link->SetShowCmd(SW_SHOWMAXIMIZED);
    EXPECT_EQ(file->IsDirty(), S_OK);
    // TRUE asks the object to remember the path. That makes it the current file, which GetCurFile
    // reports below, and clears the dirty state.
    EXPECT_EQ(file->Save(u"C:\\WINNT\\tool.lnk", TRUE), S_OK);
    EXPECT_EQ(file->IsDirty(), S_FALSE);
    LPOLESTR current = nullptr;
    ASSERT_EQ(file->GetCurFile(&current), S_OK);
    EXPECT_EQ(std::u16string(current), u"C:\\WINNT\\tool.lnk");
    // GetCurFile hands over a string from the COM task allocator, which the caller must free. The
    // comparison above worked on a copy, so nothing uses it afterwards.
    CoTaskMemFree(current);
    EXPECT_EQ(file->Save(u"C:\\WINNT\\Missing\\tool.lnk", FALSE), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    // Both pointers are interfaces of one object and each holds a reference, so both must be
    // released.
    file->Release();
    link->Release();

    // A new object, asked for by its other interface first. Whatever it returns below can only
    // have come from the saved file.
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile, (void**)&file), S_OK);
    EXPECT_EQ(file->Load(u"C:\\WINNT\\tool.lnk", STGM_READ), S_OK);
    ASSERT_EQ(file->QueryInterface(IID_IShellLinkW, (void**)&link), S_OK);
    EXPECT_EQ(link->GetPath(text, MAX_PATH, nullptr, 0), S_OK);
    EXPECT_EQ(std::u16string(text), u"C:\\WINNT\\system32\\tool.exe");
    EXPECT_EQ(link->GetDescription(text, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(text), u"A tool \u00E9");
    EXPECT_EQ(link->GetArguments(text, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(text), u"-x");
    EXPECT_EQ(link->GetWorkingDirectory(text, MAX_PATH), S_OK);
    EXPECT_EQ(std::u16string(text), u"C:\\WINNT");
    // Both start at zero, which differs from the saved values, so a getter that wrote nothing
    // would be noticed.
    int icon = 0, show = 0;
    EXPECT_EQ(link->GetIconLocation(text, MAX_PATH, &icon), S_OK);
    EXPECT_EQ(std::u16string(text), u"C:\\WINNT\\tool.ico");
    EXPECT_EQ(icon, 2);
    EXPECT_EQ(link->GetShowCmd(&show), S_OK);
    EXPECT_EQ(show, SW_SHOWMAXIMIZED);
    // A short buffer gets the start of the text.
    EXPECT_EQ(link->GetDescription(text, 4), S_OK);
    // The size of 4 includes the terminator, which leaves three characters, and the call still
    // reports S_OK.
    EXPECT_EQ(std::u16string(text), u"A t");
    link->Release();
    file->Release();
    CoUninitialize();
  });
}

// Separates two failures of Load: a file that is there but is no shortcut gives E_FAIL, a file
// that is absent gives the Win32 error wrapped as an HRESULT.
TEST_F(ShellLinkTest, LoadRefusesWhatIsNoShortcut) {
  HANDLE handle = CreateFileW(u"C:\\WINNT\\bogus.lnk", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // A real shortcut starts with the same four bytes, so a check of those alone would let this file
  // through.
  static const char kBogus[] = "L\0\0\0not a shortcut";
  // The size comes from sizeof because the text holds zeros, at the first of which strlen would
  // stop. Minus one leaves out the literal's own terminator: 4 + 14 = 18 bytes are written.
  WriteFile(handle, kBogus, sizeof kBogus - 1, &written, nullptr);
  // The file was opened with share mode 0, so it must be closed before Load can open it.
  CloseHandle(handle);
  onFreshThread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IPersistFile* file = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile, (void**)&file), S_OK);
    EXPECT_EQ(file->Load(u"C:\\WINNT\\bogus.lnk", STGM_READ), E_FAIL);
    EXPECT_EQ(file->Load(u"C:\\WINNT\\absent.lnk", STGM_READ), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    file->Release();
    CoUninitialize();
  });
}

// A test's COM fault fails the creation and the save with the status given,
// before they do anything; the platform counts the link objects not released.
TEST_F(ShellLinkTest, InjectedComFaultsFailCreationAndSave) {
  onFreshThread([] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Taken as a baseline, so the later checks count only the objects made here.
    const size_t objects = winapi::liveComObjects();
    auto calls = winapi::faultCalls(winapi::Fault::Com);
    // The count of 1 picks the next COM call that can fault, here the creation below. The status
    // travels as a DWORD and comes back as the HRESULT.
    winapi::failNth(winapi::Fault::Com, 1, DWORD(E_OUTOFMEMORY));
    IShellLinkW* link = reinterpret_cast<IShellLinkW*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void**)&link),
              E_OUTOFMEMORY);
    EXPECT_EQ(link, nullptr);
    // A call that is made to fail still counts as a call.
    EXPECT_EQ(winapi::faultCalls(winapi::Fault::Com), calls + 1);
    EXPECT_EQ(winapi::liveComObjects(), objects);
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void**)&link), S_OK)
        << "only the nth call fails";
    EXPECT_EQ(winapi::liveComObjects(), objects + 1);
    IPersistFile* file = nullptr;
    ASSERT_EQ(link->QueryInterface(IID_IPersistFile, (void**)&file), S_OK);
    link->SetPath(u"C:\\WINNT\\system32\\tool.exe");

    // Read again, since the successful creation above was counted too.
    calls = winapi::faultCalls(winapi::Fault::Com);
    winapi::failNth(winapi::Fault::Com, 1, DWORD(HRESULT_FROM_WIN32(ERROR_DISK_FULL)));
    EXPECT_EQ(file->Save(u"C:\\WINNT\\tool.lnk", TRUE), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    EXPECT_EQ(winapi::faultCalls(winapi::Fault::Com), calls + 1);
    EXPECT_EQ(GetFileAttributesW(u"C:\\WINNT\\tool.lnk"), INVALID_FILE_ATTRIBUTES) << "the failed save wrote a file";
    EXPECT_EQ(file->IsDirty(), S_OK) << "the failed save counts as done";
    // S_FALSE says there is no current file: the failed save did not remember its path, although
    // TRUE was passed.
    LPOLESTR current = nullptr;
    EXPECT_EQ(file->GetCurFile(&current), S_FALSE);

    // Every call fails until cleared; the link's other methods never fail so.
    winapi::failEvery(winapi::Fault::Com, DWORD(E_OUTOFMEMORY));
    // Read while the fault is armed. The unchanged count below shows that GetPath and Load never
    // ask for it, so Load reports its own error for the absent file.
    calls = winapi::faultCalls(winapi::Fault::Com);
    WCHAR text[MAX_PATH];
    EXPECT_EQ(link->GetPath(text, MAX_PATH, nullptr, 0), S_OK);
    EXPECT_EQ(file->Load(u"C:\\WINNT\\absent.lnk", STGM_READ), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(winapi::faultCalls(winapi::Fault::Com), calls);
    EXPECT_EQ(file->Save(u"C:\\WINNT\\tool.lnk", TRUE), E_OUTOFMEMORY);
    // The second failure tells failEvery from failNth, whose fault would be used up by now.
    EXPECT_EQ(file->Save(u"C:\\WINNT\\tool.lnk", TRUE), E_OUTOFMEMORY);
    winapi::clearFaults();
    // The same object saves once the faults are cleared, so the failed attempts did not damage its
    // state.
    EXPECT_EQ(file->Save(u"C:\\WINNT\\tool.lnk", TRUE), S_OK);
    EXPECT_NE(GetFileAttributesW(u"C:\\WINNT\\tool.lnk"), INVALID_FILE_ATTRIBUTES);
    file->Release();
    EXPECT_EQ(winapi::liveComObjects(), objects + 1) << "the link still has a reference";
    link->Release();
    EXPECT_EQ(winapi::liveComObjects(), objects);
    CoUninitialize();
  });
}

}  // namespace
