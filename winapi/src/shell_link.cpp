// The shell's link object. A link saves as a shortcut file in the platform's
// shell link format: the 76-byte header, a link information block holding the
// target's local path (ANSI and Unicode), the string data in Unicode, and the
// terminal block. Load reads the same layout back.
#include <winapi/machine.h>
#include <winapi/shlobj.h>

#include "faults.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace winapi::shell {
namespace {

constexpr DWORD kHeaderSize = 0x4C;
// These bits say which optional parts follow the header. The parts have no directory, so parse
// finds each one by walking past those before it, in the same order in which serialize writes
// them.
constexpr DWORD kHasLinkTargetIdList = 0x01;
constexpr DWORD kHasLinkInfo = 0x02;
constexpr DWORD kHasName = 0x04;
constexpr DWORD kHasRelativePath = 0x08;
constexpr DWORD kHasWorkingDir = 0x10;
constexpr DWORD kHasArguments = 0x20;
constexpr DWORD kHasIconLocation = 0x40;
constexpr DWORD kIsUnicode = 0x80;
constexpr DWORD kVolumeIdAndLocalBasePath = 0x01;
constexpr DWORD kLinkInfoHeaderWithUnicode = 0x24;
constexpr DWORD kDriveFixed = 3;
// The largest count put16 can hold. set refuses longer text, so the count written before each
// string always matches the characters after it.
constexpr DWORD kMaxStringChars = 0xFFFF;

// Link objects not released yet, for leak checks.
std::atomic<size_t> gLiveLinks{0};

// Low byte first, whatever the host's byte order: 0x1234 goes out as 34 12. Bits above the low 16
// are dropped.
void put16(std::vector<BYTE>& out, uint32_t v) {
  out.push_back(BYTE(v));
  out.push_back(BYTE(v >> 8));
}
void put32(std::vector<BYTE>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
// Overwrites four bytes that already exist, so the caller must have written a placeholder there
// with put32. serialize uses it for sizes and offsets known only once later data is in place.
void set32(std::vector<BYTE>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = BYTE(v >> (8 * i));
}

// Converts in two calls, one to measure and one to fill. The length is passed explicitly, so the
// result carries no terminator and serialize adds its own. Empty text returns early because the
// API treats a length of zero as an error.
std::string toAnsi(const std::u16string& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Takes a length because strings in the file are counted, not terminated. A failed conversion
// gives an empty string.
std::u16string fromAnsi(const char* text, size_t size) {
  if (size == 0) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text, int(size), nullptr, 0);
  std::u16string out(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, int(size), out.data(), n);
  return out;
}

// Call this straight after the failing call, before another API call can replace the error. A zero
// error becomes E_FAIL, since HRESULT_FROM_WIN32(0) is S_OK and would report the failure as
// success.
HRESULT lastErrorResult() {
  DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Reads little-endian fields of a loaded file, failing past its end.
class Reader {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the reader.
  Reader(const std::vector<BYTE>& data) : data_(data) {}
  // Compares by subtraction so that a huge n cannot wrap the sum. With 12 bytes, at 10 and n 3,
  // the test is 3 <= 2 and fails.
  bool has(size_t at, size_t n) const { return at <= data_.size() && n <= data_.size() - at; }
  // Neither this nor u32 checks bounds; callers must have covered the range with has first.
  uint32_t u16(size_t at) const { return data_[at] | (data_[at + 1] << 8); }
  uint32_t u32(size_t at) const { return u16(at) | (u16(at + 2) << 16); }
  const std::vector<BYTE>& data() const { return data_; }

 private:
  const std::vector<BYTE>& data_;
};

// One object behind two interfaces with a single reference count. The IShellLinkW setters change
// fields in memory and mark the link dirty; Save turns the fields into bytes through serialize,
// and Load replaces them through parse.
class ShellLink final : public IShellLinkW, public IPersistFile {
 public:
  ShellLink() { gLiveLinks.fetch_add(1, std::memory_order_relaxed); }

  // IUnknown, for both interfaces.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown, so the object holds two such pointers. IUnknown is answered
    // with the IShellLinkW one from either interface, because COM compares that pointer to tell
    // whether two interfaces belong to the same object.
    if (riid == IID_IUnknown || riid == IID_IShellLinkW)
      *ppv = static_cast<IShellLinkW*>(this);
    else if (riid == IID_IPersistFile || riid == IID_IPersist)
      *ppv = static_cast<IPersistFile*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the atomic decrement is kept in a local: once the count is zero the object is
    // gone, and otherwise another thread may already have changed the count.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IShellLinkW.
  HRESULT STDMETHODCALLTYPE GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd, DWORD) override {
    if (!pszFile || cch <= 0) return E_INVALIDARG;
    copyOut(path_, pszFile, cch);
    if (pfd) {
      std::memset(pfd, 0, sizeof *pfd);
      // Attributes are read from the target now, not from the saved link. An empty path or a
      // missing target reports 0, and the other numeric fields of pfd stay zero.
      DWORD attributes = path_.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path_.c_str());
      pfd->dwFileAttributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
      // The name is what follows the last backslash: C:\dir\a.txt gives a.txt, and a path without
      // a backslash is used whole.
      std::u16string name = path_.substr(path_.find_last_of(u'\\') == std::u16string::npos
                                             ? 0
                                             : path_.find_last_of(u'\\') + 1);
      copyOut(name, pfd->cFileName, MAX_PATH);
    }
    // An unset path is no error: the caller gets an empty string and S_FALSE.
    return path_.empty() ? S_FALSE : S_OK;
  }
  // Item identifier lists belong to the shell's namespace, which this machine
  // does not have; links carry their target as a path.
  HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE* ppidl) override {
    if (!ppidl) return E_POINTER;
    *ppidl = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR pszName, int cch) override { return get(description_, pszName, cch); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR pszName) override { return set(description_, pszName); }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR pszDir, int cch) override { return get(workingDir_, pszDir, cch); }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR pszDir) override { return set(workingDir_, pszDir); }
  HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR pszArgs, int cch) override { return get(arguments_, pszArgs, cch); }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR pszArgs) override { return set(arguments_, pszArgs); }
  HRESULT STDMETHODCALLTYPE GetHotkey(WORD* pwHotkey) override {
    if (!pwHotkey) return E_POINTER;
    *pwHotkey = hotkey_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHotkey(WORD wHotkey) override {
    hotkey_ = wHotkey;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int* piShowCmd) override {
    if (!piShowCmd) return E_POINTER;
    *piShowCmd = showCmd_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int iShowCmd) override {
    showCmd_ = iShowCmd;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR pszIconPath, int cch, int* piIcon) override {
    if (!piIcon) return E_POINTER;
    *piIcon = iconIndex_;
    return get(iconPath_, pszIconPath, cch);
  }
  HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR pszIconPath, int iIcon) override {
    iconIndex_ = iIcon;
    return set(iconPath_, pszIconPath);
  }
  HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR pszPathRel, DWORD) override { return set(relativePath_, pszPathRel); }
  HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override {
    if (path_.empty()) return S_OK;  // nothing to find
    // Only tests that the stored path exists. It does not search for a moved target, and the
    // window and flags are ignored.
    return GetFileAttributesW(path_.c_str()) != INVALID_FILE_ATTRIBUTES ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR pszFile) override {
    // Unlike the other text setters, which take null as empty text, the path refuses null.
    if (!pszFile) return E_INVALIDARG;
    return set(path_, pszFile);
  }

  // IPersistFile.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
    if (!pClassID) return E_POINTER;
    *pClassID = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD) override {
    if (!pszFileName) return E_INVALIDARG;
    HANDLE file = CreateFileW(pszFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastErrorResult();
    std::vector<BYTE> data;
    BYTE chunk[4096];
    DWORD read = 0;
    HRESULT result = S_OK;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) {
      data.insert(data.end(), chunk, chunk + read);
      if (data.size() > (1u << 20)) break;  // no shortcut is this large
    }
    CloseHandle(file);
    result = parse(data);
    // The current file and the dirty state change only when parsing succeeded, so a failed load
    // leaves the object as it was.
    if (SUCCEEDED(result)) {
      curFile_ = pszFileName;
      dirty_ = false;
    }
    return result;
  }
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) override {
    // Lets a test force a failure before anything on disk is touched. The injected value is
    // returned as it stands, so it has to be an HRESULT already.
    if (DWORD error; faults::hit(Fault::Com, &error)) return HRESULT(error);
    // A null name means saving to the current file, which is empty until a Load or a remembered
    // Save has set it.
    std::u16string name = pszFileName ? std::u16string(pszFileName) : curFile_;
    if (name.empty()) return E_INVALIDARG;
    std::vector<BYTE> data = serialize();
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lastErrorResult();
    DWORD written = 0;
    BOOL ok = WriteFile(file, data.data(), DWORD(data.size()), &written, nullptr) && written == data.size();
    // The error is fetched before CloseHandle and DeleteFileW, as either may overwrite it. A short
    // write that set no error still gives E_FAIL.
    HRESULT result = ok ? S_OK : lastErrorResult();
    CloseHandle(file);
    if (!ok) {
      DeleteFileW(name.c_str());  // no half-written shortcut stays behind
      return result;
    }
    // Saving under another name without fRemember writes a copy: the current file and the dirty
    // state stay as they were.
    if (fRemember || !pszFileName) {
      curFile_ = name;
      dirty_ = false;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) override {
    if (!ppszFileName) return E_POINTER;
    *ppszFileName = nullptr;
    if (curFile_.empty()) return S_FALSE;
    // The caller owns this copy and frees it with CoTaskMemFree. Both sizes count one extra
    // character so that the terminator is copied too.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((curFile_.size() + 1) * sizeof(OLECHAR)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, curFile_.c_str(), (curFile_.size() + 1) * sizeof(OLECHAR));
    *ppszFileName = copy;
    return S_OK;
  }

 private:
  // Private, so that an object can end only through Release and not on a stack or by an outside
  // delete.
  ~ShellLink() { gLiveLinks.fetch_sub(1, std::memory_order_relaxed); }

  static void copyOut(const std::u16string& text, LPWSTR out, int cch) {
    // Needs cch of at least 1, which callers check, because the subtraction is unsigned. Longer
    // text is cut to leave room for the terminator: "hello" with cch 4 becomes "hel".
    size_t n = std::min(text.size(), size_t(cch) - 1);
    std::memcpy(out, text.data(), n * sizeof(WCHAR));
    out[n] = 0;
  }
  HRESULT get(const std::u16string& value, LPWSTR out, int cch) {
    if (!out || cch <= 0) return E_INVALIDARG;
    copyOut(value, out, cch);
    return S_OK;
  }
  HRESULT set(std::u16string& value, LPCWSTR text) {
    // Copied before the length check, so refused text leaves the old value and the dirty state
    // untouched.
    std::u16string given = text ? std::u16string(text) : std::u16string();
    if (given.size() > kMaxStringChars) return E_INVALIDARG;  // its count is 16 bits in the file
    value = std::move(given);
    dirty_ = true;
    return S_OK;
  }

  // Builds the whole file in memory. The fixed header comes first and must total 76 bytes, since
  // parse reads the icon index, show command and hotkey at offsets 56, 60 and 64. A flag is set
  // exactly when its text is not empty, and the same test decides whether the part is written.
  std::vector<BYTE> serialize() const {
    DWORD flags = kIsUnicode;
    if (!path_.empty()) flags |= kHasLinkInfo;
    if (!description_.empty()) flags |= kHasName;
    if (!relativePath_.empty()) flags |= kHasRelativePath;
    if (!workingDir_.empty()) flags |= kHasWorkingDir;
    if (!arguments_.empty()) flags |= kHasArguments;
    if (!iconPath_.empty()) flags |= kHasIconLocation;
    DWORD attributes = path_.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path_.c_str());

    std::vector<BYTE> out;
    put32(out, kHeaderSize);
    // These 16 bytes must equal kClsid in parse, which rejects the file otherwise.
    for (BYTE b : {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46})
      out.push_back(b);
    put32(out, flags);
    put32(out, attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes);
    for (int i = 0; i < 6; ++i) put32(out, 0);  // creation, access and write times: not known
    put32(out, 0);                              // target size
    put32(out, uint32_t(iconIndex_));
    put32(out, uint32_t(showCmd_));
    put16(out, hotkey_);
    put16(out, 0);
    put32(out, 0);
    put32(out, 0);

    if (flags & kHasLinkInfo) {
      // Offsets inside this block count from its own start, not from the start of the file, so the
      // start is remembered and subtracted each time.
      size_t start = out.size();
      std::string ansi = toAnsi(path_);
      put32(out, 0);  // size, set below
      put32(out, kLinkInfoHeaderWithUnicode);
      put32(out, kVolumeIdAndLocalBasePath);
      size_t offsets = out.size();
      // Six offset slots, filled in as each part is placed. The slot at offsets + 8 stays zero
      // because no network location is written.
      for (int i = 0; i < 6; ++i) put32(out, 0);
      // Volume: a fixed drive without a label.
      set32(out, offsets, uint32_t(out.size() - start));
      // The volume part counts itself: four 4-byte fields and one zero byte for the empty label
      // make 17.
      put32(out, 17);
      put32(out, kDriveFixed);
      put32(out, 0x5A4B8040);  // serial number
      put32(out, 0x10);
      out.push_back(0);
      // For C:\a.txt in a one-byte code page the ANSI path starts at 36 + 17 = 53, its suffix at
      // 62, the Unicode path at 63 and the Unicode suffix at 81, for a total of 83.
      set32(out, offsets + 4, uint32_t(out.size() - start));
      out.insert(out.end(), ansi.begin(), ansi.end());
      out.push_back(0);
      set32(out, offsets + 12, uint32_t(out.size() - start));
      out.push_back(0);  // no common path suffix
      set32(out, offsets + 16, uint32_t(out.size() - start));
      for (char16_t c : path_) put16(out, c);
      put16(out, 0);
      set32(out, offsets + 20, uint32_t(out.size() - start));
      put16(out, 0);
      set32(out, start, uint32_t(out.size() - start));
    }
    // The order must match the order array in parse. Each string is a 16-bit character count and
    // then its characters, without a terminator.
    for (const std::u16string* text : {&description_, &relativePath_, &workingDir_, &arguments_, &iconPath_}) {
      if (text->empty()) continue;
      put16(out, uint32_t(text->size()));
      for (char16_t c : *text) put16(out, c);
    }
    put32(out, 0);  // terminal block
    return out;
  }

  // Collects everything in locals and assigns the fields only after the last check, so a damaged
  // file cannot leave the object half loaded. Parts whose flag is clear come out empty and replace
  // the old values.
  HRESULT parse(const std::vector<BYTE>& data) {
    Reader r(data);
    if (!r.has(0, kHeaderSize) || r.u32(0) != kHeaderSize) return E_FAIL;
    static const BYTE kClsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    if (std::memcmp(data.data() + 4, kClsid, 16) != 0) return E_FAIL;
    DWORD flags = r.u32(20);
    std::u16string path, strings[5];
    size_t at = kHeaderSize;
    if (flags & kHasLinkTargetIdList) {
      if (!r.has(at, 2)) return E_FAIL;
      // The identifier list is skipped, not read. Its 16-bit size excludes the two size bytes,
      // hence the extra 2.
      at += 2 + r.u16(at);
    }
    if (flags & kHasLinkInfo) {
      if (!r.has(at, 0x1C)) return E_FAIL;
      size_t size = r.u32(at), headerSize = r.u32(at + 4);
      // A size below 0x1C could not hold the smallest header. Once the block is known to fit,
      // later offsets need only be compared with size.
      if (size < 0x1C || !r.has(at, size)) return E_FAIL;
      if (r.u32(at + 8) & kVolumeIdAndLocalBasePath) {
        // The Unicode offset exists only in the longer header; in a shorter one these bytes
        // already belong to other data. Zero means absent, and the ANSI path is used.
        size_t unicodeAt = headerSize >= kLinkInfoHeaderWithUnicode && size >= 0x24 ? r.u32(at + 0x1C) : 0;
        size_t ansiAt = r.u32(at + 16);
        if (unicodeAt && unicodeAt < size) {
          // Stops at the terminator or at the end of the block, whichever comes first, so an
          // unterminated path cannot run into the next part.
          for (size_t p = at + unicodeAt; p + 1 < at + size && r.u16(p); p += 2) path.push_back(char16_t(r.u16(p)));
        } else if (ansiAt && ansiAt < size) {
          const char* start = reinterpret_cast<const char*>(data.data() + at + ansiAt);
          size_t n = 0;
          while (ansiAt + n < size && start[n]) ++n;
          path = fromAnsi(start, n);
        }
      }
      at += size;
    }
    const DWORD order[5] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation};
    // The count is in characters, so Unicode text takes twice that many bytes: a count of 5 is 10
    // bytes, or 5 in an ANSI file.
    size_t unit = (flags & kIsUnicode) ? 2 : 1;
    for (int i = 0; i < 5; ++i) {
      if (!(flags & order[i])) continue;
      if (!r.has(at, 2)) return E_FAIL;
      size_t count = r.u16(at);
      at += 2;
      if (!r.has(at, count * unit)) return E_FAIL;
      if (unit == 2) {
        for (size_t k = 0; k < count; ++k) strings[i].push_back(char16_t(r.u16(at + 2 * k)));
      } else {
        strings[i] = fromAnsi(reinterpret_cast<const char*>(data.data() + at), count);
      }
      at += count * unit;
    }
    path_ = std::move(path);
    description_ = std::move(strings[0]);
    relativePath_ = std::move(strings[1]);
    workingDir_ = std::move(strings[2]);
    arguments_ = std::move(strings[3]);
    iconPath_ = std::move(strings[4]);
    iconIndex_ = int(r.u32(56));
    showCmd_ = int(r.u32(60));
    hotkey_ = WORD(r.u16(64));
    return S_OK;
  }

  // Starts at 1 for the creator, which createShellLink gives up again.
  std::atomic<ULONG> references_{1};
  std::u16string path_, description_, relativePath_, workingDir_, arguments_, iconPath_, curFile_;
  int iconIndex_ = 0;
  int showCmd_ = SW_SHOWNORMAL;
  WORD hotkey_ = 0;
  bool dirty_ = false;
};

}  // namespace

size_t liveLinks() { return gLiveLinks.load(std::memory_order_relaxed); }

HRESULT createShellLink(REFIID riid, void** ppv) {
  auto* link = new ShellLink;
  // On success the caller's reference makes the count 2 and the Release below brings it to 1. If
  // the interface is refused the count stays 1, and the same Release destroys the object.
  HRESULT result = static_cast<IShellLinkW*>(link)->QueryInterface(riid, ppv);
  static_cast<IShellLinkW*>(link)->Release();
  return result;
}

}  // namespace winapi::shell
