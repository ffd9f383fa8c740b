// The emulated machine's file system: Windows paths below drive C: map into the
// machine's root folder, case-insensitively per component. Every call walks the
// path from the root with directory descriptors and O_NOFOLLOW, so neither "..",
// nor a symbolic link, nor a rename racing with the call leads out of the root.
#include "faults.h"
#include "files.h"
#include "machine_state.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace winapi {

// parsePath and isSystemFolder spell these folder names as literals of their own, so a change here
// has to be carried into both.
std::u16string windowsDirectory() { return u"C:\\WINNT"; }
std::u16string systemDirectory() { return u"C:\\WINNT\\System32"; }

namespace files {
namespace {

constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorNegativeSeek = 131;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorDirNotEmpty = 145;
constexpr DWORD kErrorFilenameExcedRange = 206;
constexpr DWORD kErrorDirectory = 267;
// Specific rights a caller may pass instead of the generic ones; readsData and writesData accept
// either form.
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;

// Turns a host errno into the error the Windows caller sees; several host causes share one code,
// and an unlisted one becomes ERROR_GEN_FAILURE. ENOTDIR means that something used as a parent is
// not a folder, hence the path error rather than the file error.
DWORD errorFromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case EROFS:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_BUSY;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    default: return ERROR_GEN_FAILURE;
  }
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A test's failure of a call that changes the disk; *error is what to report.
bool writeFault(DWORD* error) { return faults::hit(Fault::FileWrite, error); }

// Sole owner of a host descriptor: a move leaves -1 behind, so the descriptor is closed once, and
// get only lends it. -1 is the empty state, on which reset closes nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ---- Windows path syntax ----------------------------------------------------

struct WinPath {
  std::vector<std::u16string> components;  // below C:\ .
  bool trailingSeparator = false;
};

// Looks at the part before the first dot, without trailing spaces and in upper case, because the
// platform takes a device name with an extension for the device. So "com1.txt" and "nul .log" are
// reserved, while "COM0" and "COM10" are ordinary names.
bool reservedDeviceName(std::u16string_view name) {
  std::u16string base(name.substr(0, name.find(u'.')));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  base = text::upcase(base);
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL" || base == u"CONIN$" ||
      base == u"CONOUT$")
    return true;
  return base.size() == 4 && (base.starts_with(u"COM") || base.starts_with(u"LPT")) && base[3] >= u'1' &&
         base[3] <= u'9';
}

// The error for a path the machine refuses, or 0.
DWORD parsePath(std::u16string_view path, WinPath* out) {
  out->components.clear();
  out->trailingSeparator = false;
  if (path.find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_NAME;
  std::u16string p(path);
  // Slashes are unified before the prefix test, so "//server/share" is refused like its backslash
  // form.
  std::replace(p.begin(), p.end(), u'/', u'\\');
  if (p.empty()) return ERROR_PATH_NOT_FOUND;
  // "\\server\share", "\\?\", "\\.\" and the native "\??\" reach beyond drive C:.
  if (p.starts_with(u"\\\\") || p.starts_with(u"\\??\\")) return ERROR_ACCESS_DENIED;
  std::u16string_view rest = p;
  bool relative = true;
  // The drive is cut off, and whether a separator follows decides where the path starts:
  // "C:\Temp\a.txt" yields Temp, a.txt, but "C:a.txt" and "a.txt" both yield WINNT, a.txt.
  if (p.size() >= 2 && p[1] == u':') {
    char16_t drive = text::upcase(p[0]);
    if (drive < u'A' || drive > u'Z') return ERROR_INVALID_NAME;
    if (drive != u'C') return ERROR_ACCESS_DENIED;
    rest.remove_prefix(2);
  }
  if (!rest.empty() && rest.front() == u'\\') relative = false;
  // Relative paths start in the Windows directory, the machine's current one.
  if (relative) out->components.push_back(u"WINNT");
  out->trailingSeparator = !rest.empty() && rest.back() == u'\\';
  size_t start = 0;
  // Empty pieces, from doubled or final separators, and "." are skipped. After the last piece
  // start is one past rest.size(), which ends the loop.
  while (start <= rest.size()) {
    size_t sep = rest.find(u'\\', start);
    if (sep == std::u16string_view::npos) sep = rest.size();
    std::u16string name(rest.substr(start, sep - start));
    start = sep + 1;
    if (name.empty() || name == u".") continue;
    // Refusing names made only of dots and spaces also guarantees that the trimming below stops at
    // a real character and never empties the name.
    if (name.find_first_not_of(u". ") == std::u16string::npos) return ERROR_ACCESS_DENIED;  // "..", "...", ". ."
    // The platform drops trailing dots and spaces of a name.
    while (name.back() == u'.' || name.back() == u' ') name.pop_back();
    for (size_t i = 0; i < name.size(); ++i) {
      char16_t c = name[i];
      if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*')
        return ERROR_INVALID_NAME;
      // Surrogates have to come as high then low; a pair is stepped over as one, and a lone half
      // is refused, since it has no valid UTF-8 form.
      bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
      if (high && !(i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF)) return ERROR_INVALID_NAME;
      if (high) ++i;
      else if (low) return ERROR_INVALID_NAME;
    }
    if (reservedDeviceName(name)) return ERROR_ACCESS_DENIED;
    out->components.push_back(std::move(name));
  }
  return 0;
}

// ---- Walking the host tree --------------------------------------------------

bool isSymlinkAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The host name of a component in dir: the entry of that name, else one that
// differs only in case (the first in byte order), else the name as given.
std::string hostName(int dir, const std::u16string& name) {
  std::string given = toUtf8(name);
  struct stat st;
  if (dir < 0 || ::fstatat(dir, given.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return given;
  // A second open of the folder gives the listing its own position and a descriptor that closedir
  // may close, while the caller's dir stays open.
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return given;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return given;
  }
  std::string best;
  while (dirent* entry = ::readdir(listing)) {
    std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    // Byte order makes the choice independent of the order readdir returns: with README.txt and
    // Readme.txt present, README.TXT finds README.txt, as "E" sorts before "e".
    if (text::equalNoCase(toUtf16(candidate), name) && (best.empty() || candidate < best)) best = candidate;
  }
  ::closedir(listing);
  return best.empty() ? given : best;
}

// What walkPath found. dir and name together address the last component, so later calls work
// relative to the open parent instead of resolving the host path again. st has meaning only when
// exists is true. A missing last component is no error: dir is then the folder where it would be
// created.
struct Walk {
  Fd dir;                      // holds the last component; invalid when a parent is missing
  std::string name;            // host name of the last component; empty for C:\ itself
  std::filesystem::path host;  // the whole host path
  bool missingParent = false;
  bool exists = false;
  struct stat st {};
  bool trailingSeparator = false;
  std::vector<std::u16string> components;
};

bool registryFileName(const std::vector<std::u16string>& components) {
  return components.size() == 1 &&
         (text::equalNoCase(components[0], u"registry.txt") || text::equalNoCase(components[0], u"registry.txt.tmp"));
}

// Opens one folder after another, each relative to the one before, and leaves the parent of the
// last component in w->dir. For C:\Temp\a.txt it opens the root, then Temp, and only looks up
// a.txt. When a folder is missing, the loop goes on without a descriptor so that w->host is still
// complete, and ends with missingParent set. Returns 0 or the error to report.
DWORD walkPath(std::u16string_view path, Walk* w) {
  WinPath parsed;
  if (DWORD error = parsePath(path, &parsed)) return error;
  const auto& root = machine::state().root;
  if (root.empty()) return ERROR_PATH_NOT_FOUND;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return ERROR_PATH_NOT_FOUND;
  w->host = root;
  w->trailingSeparator = parsed.trailingSeparator;
  w->components = parsed.components;
  const auto& names = parsed.components;
  if (names.empty()) {
    w->exists = ::fstat(dir.get(), &w->st) == 0;
    w->dir = std::move(dir);
    return 0;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = hostName(dir.get(), names[i]);
    w->host /= name;
    if (i + 1 == names.size()) {
      if (dir.valid()) {
        if (::fstatat(dir.get(), name.c_str(), &w->st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(w->st.st_mode)) return ERROR_ACCESS_DENIED;
          w->exists = true;
        }
      } else {
        w->missingParent = true;
      }
      w->dir = std::move(dir);
      w->name = std::move(name);
      return 0;
    }
    if (!dir.valid()) continue;
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // errno is kept before isSymlinkAt can change it. The extra lookup is needed because opening
      // a link with both O_DIRECTORY and O_NOFOLLOW can give ENOTDIR, the same as a plain file in
      // the way. Other failures leave next invalid, which ends as a missing parent.
      int e = errno;
      if (isSymlinkAt(dir.get(), name) || e == ELOOP) return ERROR_ACCESS_DENIED;
      if (e == EACCES || e == EPERM) return ERROR_ACCESS_DENIED;
    }
    dir = std::move(next);
  }
  return 0;
}

// The checks every call makes before it uses the walk.
DWORD walkExisting(LPCWSTR path, Walk* w) {
  // Despite the name, a missing last component passes; callers that need the file test w->exists
  // themselves.
  if (!path) return ERROR_INVALID_PARAMETER;
  if (DWORD error = walkPath(path, w)) return error;
  if (w->missingParent) return ERROR_PATH_NOT_FOUND;
  return 0;
}

// ---- Sharing between open files ---------------------------------------------

bool readsData(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | kFileReadData); }
// The append right alone counts as writing, both for sharing and for the host open mode.
bool writesData(DWORD access) {
  return access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData | kFileAppendData);
}

struct Opener {
  DWORD access;
  DWORD share;
};

// Records who has which host file open, keyed by device and inode, so that two spellings of a path
// or two hard links meet in one entry. It stores pointers to the openers, which therefore have to
// stay at one address from acquire to release.
class SharingTable {
 public:
  using Id = std::pair<dev_t, ino_t>;
  // Registers the opener unless an open of the file conflicts with it, or with
  // `checked`, the access the open itself needs (an overwrite writes).
  bool acquire(Id id, Opener* opener, DWORD checked) {
    std::lock_guard guard(mutex_);
    Opener asked{checked, opener->share};
    // The test runs both ways: the newcomer's access has to be allowed by each earlier opener, and
    // theirs by the newcomer's share mode. If a file is open for reading with FILE_SHARE_READ, a
    // GENERIC_WRITE open is refused however much it shares itself.
    for (const Opener* other : open_[id]) {
      if (!compatible(*other, asked) || !compatible(asked, *other)) return false;
    }
    // The record keeps opener->access, not checked: the write access of an overwrite matters for
    // the open itself, not for those that come later.
    open_[id].push_back(opener);
    return true;
  }
  void release(Id id, Opener* opener) {
    std::lock_guard guard(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    std::erase(it->second, opener);
    if (it->second.empty()) open_.erase(it);
  }
  // Deleting needs every open of the file to share delete access.
  bool mayDelete(Id id) {
    std::lock_guard guard(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return true;
    return std::all_of(it->second.begin(), it->second.end(),
                       [](const Opener* o) { return (o->share & FILE_SHARE_DELETE) != 0; });
  }

 private:
  // Whether `first` being open lets `second` open.
  static bool compatible(const Opener& first, const Opener& second) {
    if (readsData(second.access) && !(first.share & FILE_SHARE_READ)) return false;
    if (writesData(second.access) && !(first.share & FILE_SHARE_WRITE)) return false;
    return true;
  }
  std::mutex mutex_;
  std::map<Id, std::vector<const Opener*>> open_;
};

// The table is never destroyed, so a Share released during program exit still finds it.
SharingTable& sharing() {
  static SharingTable* table = new SharingTable;
  return *table;
}

// Holds at most one entry in the sharing table and takes it back on destruction. The table keeps
// the address of opener_, which is why the class can't be copied.
class Share {
 public:
  Share() = default;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { release(); }
  bool acquire(const struct stat& st, DWORD access, DWORD share, DWORD extra = 0) {
    release();
    id_ = {st.st_dev, st.st_ino};
    opener_ = {access, share};
    // After a refusal held_ is false, so release and the destructor leave the table alone.
    held_ = sharing().acquire(id_, &opener_, access | extra);
    return held_;
  }
  void release() {
    if (held_) sharing().release(id_, &opener_);
    held_ = false;
  }

 private:
  SharingTable::Id id_{};
  Opener opener_{};
  bool held_ = false;
};

// ---- Open files -------------------------------------------------------------

class HostFile : public DiskFile {
 public:
  HostFile(Fd fd, DWORD access) : fd_(std::move(fd)), access_(access) {}
  // Filled by openFile after construction, since the file has to be open before its device and
  // inode are certain.
  Share share;

  BOOL read(void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    if (!readsData(access_)) return fail(ERROR_ACCESS_DENIED);
    if (size && !buffer) return fail(ERROR_NOACCESS);
    // The lock covers the whole transfer, so concurrent calls on one handle can't interleave their
    // pieces or move the file position, and onClose waits until it is done.
    std::lock_guard guard(mutex_);
    if (!fd_.valid()) return fail(ERROR_INVALID_HANDLE);
    DWORD total = 0;
    while (total < size) {
      ssize_t n = ::read(fd_.get(), static_cast<char*>(buffer) + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errorFromErrno(errno));
      if (n == 0) break;  // end of file: success with what was there
      total += DWORD(n);
    }
    if (done) *done = total;
    return TRUE;
  }

  BOOL write(const void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    // Asked before the other checks, so a call that would fail anyway still counts and can use up
    // a planned failure.
    if (DWORD error; writeFault(&error)) return fail(error);
    if (!writesData(access_)) return fail(ERROR_ACCESS_DENIED);
    if (size && !buffer) return fail(ERROR_NOACCESS);
    std::lock_guard guard(mutex_);
    if (!fd_.valid()) return fail(ERROR_INVALID_HANDLE);
    DWORD total = 0;
    while (total < size) {
      ssize_t n = ::write(fd_.get(), static_cast<const char*>(buffer) + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Bytes already written stay in the file, so their count is reported along with the
        // failure.
        if (done) *done = total;
        return fail(n < 0 ? errorFromErrno(errno) : kErrorDiskFull);
      }
      total += DWORD(n);
    }
    if (done) *done = total;
    return TRUE;
  }

  DWORD size(DWORD* high) override {
    std::lock_guard guard(mutex_);
    struct stat st;
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
      SetLastError(fd_.valid() ? errorFromErrno(errno) : ERROR_INVALID_HANDLE);
      return INVALID_FILE_SIZE;
    }
    uint64_t size = uint64_t(st.st_size);
    // A 5 GiB file gives *high = 1 and returns 0x40000000.
    if (high) *high = DWORD(size >> 32);
    // A size whose low part looks like the failure value says so in the last error.
    if (DWORD(size) == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return DWORD(size);
  }

  DWORD seek(LONG distance, LONG* distanceHigh, DWORD method) override {
    std::lock_guard guard(mutex_);
    if (!fd_.valid()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_SET_FILE_POINTER;
    }
    // With a high part the two halves form one signed 64-bit distance; without it the 32-bit
    // distance is sign-extended. So a distance of -1 moves back one byte when distanceHigh is
    // null, but means 4294967295 forward when *distanceHigh is 0.
    int64_t move = distanceHigh ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                                : int64_t(distance);
    int64_t base;
    struct stat st;
    switch (method) {
      case FILE_BEGIN: base = 0; break;
      case FILE_CURRENT: base = ::lseek(fd_.get(), 0, SEEK_CUR); break;
      case FILE_END:
        base = ::fstat(fd_.get(), &st) == 0 ? int64_t(st.st_size) : -1;
        break;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (base < 0) {
      SetLastError(errorFromErrno(errno));
      return INVALID_SET_FILE_POINTER;
    }
    // Only a forward move can overflow, since base is not negative here; the test subtracts so
    // that it can't overflow itself.
    if ((move > 0 && base > INT64_MAX - move)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    int64_t target = base + move;
    if (target < 0) {
      SetLastError(kErrorNegativeSeek);
      return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the new position must fit in 32 bits.
    if (!distanceHigh && target > int64_t(0xFFFFFFFF)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
    if (::lseek(fd_.get(), off_t(target), SEEK_SET) < 0) {
      SetLastError(errno == EINVAL ? ERROR_INVALID_PARAMETER : errorFromErrno(errno));
      return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = LONG(uint64_t(target) >> 32);
    if (DWORD(target) == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return DWORD(target);
  }

  // Later calls on the object find an invalid descriptor and report ERROR_INVALID_HANDLE. The
  // sharing entry is dropped now, not when the last pointer to the object goes away.
  void onClose() override {
    std::lock_guard guard(mutex_);
    fd_.reset();
    share.release();
  }

 private:
  std::mutex mutex_;
  Fd fd_;
  // The access the caller asked for, which can be narrower than the host descriptor's:
  // CREATE_ALWAYS with GENERIC_READ on an existing file opens it O_RDWR to empty it, yet write
  // still refuses.
  const DWORD access_;
};

// The host owner's write permission stands for the read-only attribute.
bool readOnly(const struct stat& st) { return !(st.st_mode & S_IWUSR); }

// Opens an existing regular file below dir without following a link and
// without blocking on a special file.
DWORD openRegular(int dir, const std::string& name, int flags, Fd* out, struct stat* st) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and fstat on the open descriptor, not on the
  // name, decides whether this is a regular file. Once that is settled the flag is taken off again
  // for normal reads and writes.
  Fd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno == ELOOP ? ERROR_ACCESS_DENIED : errorFromErrno(errno);
  if (::fstat(fd.get(), st) != 0) return errorFromErrno(errno);
  if (!S_ISREG(st->st_mode)) return ERROR_ACCESS_DENIED;
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  *out = std::move(fd);
  return 0;
}

ObjectPtr refuse(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// A name for a file that is being written, next to where it will end up.
std::string temporaryName(const std::string& final) {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard guard(mutex);
  char buf[32];
  std::snprintf(buf, sizeof buf, ".~%016llx", static_cast<unsigned long long>(random()));
  // The prefix takes 18 bytes, so cutting final at 200 keeps the result within 218, below the
  // usual 255-byte limit for a name.
  return buf + final.substr(0, 200);
}

ObjectPtr openFile(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool retry);

}  // namespace

// Checks for a planned write failure once; the retry inside openFile does not come back here, so
// one call is not counted twice. A disposition other than OPEN_EXISTING may create or empty a file
// and so counts as a write even with read access.
ObjectPtr open(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (DWORD error; (writesData(access) || (access & MAXIMUM_ALLOWED) || disposition != OPEN_EXISTING) &&
                   writeFault(&error))
    return refuse(error);
  return openFile(path, access, share, disposition, flags, true);
}

namespace {
// Decides from the walk what the disposition allows, opens or creates the file, registers it for
// sharing and only then truncates. The last error is set on success too: CREATE_ALWAYS and
// OPEN_ALWAYS report ERROR_ALREADY_EXISTS beside a valid object when the file was there. retry
// permits one restart after losing a race to create the file.
ObjectPtr openFile(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags, bool retry) {
  Walk w;
  if (DWORD error = walkPath(path, &w)) return refuse(error);
  if (w.missingParent) return refuse(ERROR_PATH_NOT_FOUND);
  if (registryFileName(w.components)) return refuse(ERROR_SHARING_VIOLATION);
  if (w.exists && S_ISDIR(w.st.st_mode)) return refuse(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
  // Folders were dealt with above, so a trailing separator here follows a file or a name that
  // doesn't exist.
  if (w.trailingSeparator) return refuse(ERROR_INVALID_NAME);
  // MAXIMUM_ALLOWED becomes read access, plus write access unless the file exists and is
  // read-only.
  if (access & MAXIMUM_ALLOWED) access |= GENERIC_READ | (w.exists && readOnly(w.st) ? 0 : GENERIC_WRITE);
  bool reads = readsData(access), writes = writesData(access);
  int mode = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  // With only the append right the host file is opened O_APPEND, so each write lands at the end
  // wherever seek left the position.
  if (writes && !(access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData))) mode |= O_APPEND;
  bool truncate = false;
  DWORD lastError = NO_ERROR;
  switch (disposition) {
    case CREATE_NEW:
      if (w.exists) return refuse(ERROR_FILE_EXISTS);
      break;
    case CREATE_ALWAYS:
      truncate = w.exists;
      if (w.exists) lastError = ERROR_ALREADY_EXISTS;
      break;
    case OPEN_EXISTING:
      if (!w.exists) return refuse(ERROR_FILE_NOT_FOUND);
      break;
    case OPEN_ALWAYS:
      if (w.exists) lastError = ERROR_ALREADY_EXISTS;
      break;
    case TRUNCATE_EXISTING:
      if (!(access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData))) return refuse(ERROR_INVALID_PARAMETER);
      if (!w.exists) return refuse(ERROR_FILE_NOT_FOUND);
      truncate = true;
      break;
    default:
      return refuse(ERROR_INVALID_PARAMETER);
  }
  // ftruncate needs a writable descriptor even when the caller asked for no write access.
  if (truncate && !(mode & (O_WRONLY | O_RDWR))) mode = reads ? O_RDWR : O_WRONLY;
  Fd fd;
  struct stat st;
  if (!w.exists) {
    // A new file; READONLY applies to later opens, not to this handle.
    mode_t perms = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // O_EXCL makes the creation fail if the name appeared after the walk, instead of opening
    // something whose type and attributes were not checked.
    fd = Fd(::openat(w.dir.get(), w.name.c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, perms));
    if (!fd.valid()) {
      // Someone else created it meanwhile: open what is there now.
      if (errno == EEXIST && disposition != CREATE_NEW && retry)
        return openFile(path, access, share, disposition, flags, false);
      if (errno == EEXIST) return refuse(ERROR_FILE_EXISTS);
      return refuse(errorFromErrno(errno));
    }
    if (::fstat(fd.get(), &st) != 0) return refuse(errorFromErrno(errno));
  } else {
    // Tested here because a privileged host user could open the file for writing whatever its mode
    // bits say.
    if (readOnly(w.st) && (writes || truncate)) return refuse(ERROR_ACCESS_DENIED);
    if (DWORD error = openRegular(w.dir.get(), w.name, mode, &fd, &st)) return refuse(error);
  }
  // fd is moved into the HostFile next, but the truncation still needs the number. A refusal from
  // here on destroys file, which closes the descriptor and gives up its share.
  int raw = fd.get();
  auto file = std::make_shared<HostFile>(std::move(fd), access);
  if (!file->share.acquire(st, access, share, truncate ? GENERIC_WRITE : 0)) return refuse(ERROR_SHARING_VIOLATION);
  // Only after the sharing check: a refused open must not have emptied the file.
  if (truncate && ::ftruncate(raw, 0) != 0) return refuse(errorFromErrno(errno));
  SetLastError(lastError);
  return file;
}
}  // namespace

}  // namespace files

// Gives a host path even when the file or its parent folders don't exist; an empty result means
// that the walk returned an error, such as a refused path or a link on the way.
std::filesystem::path hostPath(std::u16string_view windowsPath) {
  files::Walk w;
  if (files::walkPath(windowsPath, &w)) return {};
  return w.host;
}

}  // namespace winapi

using namespace winapi;
using namespace winapi::files;

namespace {

// size counts the terminating zero, the result on success does not. For C:\WINNT a buffer of 9 is
// filled and 8 returned, while a buffer of 8 or a null one is left untouched and 9, the size
// needed, comes back.
UINT copyDirectory(const std::u16string& dir, LPWSTR buffer, UINT size) {
  UINT length = UINT(dir.size());
  if (!buffer || size <= length) return length + 1;
  std::copy(dir.begin(), dir.end(), buffer);
  buffer[length] = 0;
  return length;
}

// Compares the parsed names, so case, slashes and trailing dots make no difference. System32
// counts only directly below WINNT.
bool isSystemFolder(const std::vector<std::u16string>& components) {
  if (components.size() == 1) return text::equalNoCase(components[0], u"WINNT");
  return components.size() == 2 && text::equalNoCase(components[0], u"WINNT") &&
         text::equalNoCase(components[1], u"System32");
}

}  // namespace

extern "C" {

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return copyDirectory(windowsDirectory(), lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return copyDirectory(systemDirectory(), lpBuffer, uSize);
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  Walk w;
  if (DWORD error = walkExisting(lpFileName, &w)) return SetLastError(error), INVALID_FILE_ATTRIBUTES;
  if (!w.exists) return SetLastError(ERROR_FILE_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
  // A folder may be given with a trailing separator, while on a file it makes the name invalid, so
  // the folder test has to come first.
  if (S_ISDIR(w.st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (w.trailingSeparator) return SetLastError(ERROR_INVALID_NAME), INVALID_FILE_ATTRIBUTES;
  return FILE_ATTRIBUTE_ARCHIVE | (readOnly(w.st) ? FILE_ATTRIBUTE_READONLY : 0);
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (DWORD error; writeFault(&error)) return fail(error);
  Walk w;
  if (DWORD error = walkExisting(lpFileName, &w)) return fail(error);
  if (!w.exists) return fail(ERROR_FILE_NOT_FOUND);
  if (registryFileName(w.components)) return fail(ERROR_SHARING_VIOLATION);
  if (S_ISDIR(w.st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (w.trailingSeparator) return fail(ERROR_INVALID_NAME);
  // unlinkat goes by the permissions of the folder, not of the file, so the read-only attribute
  // has to be enforced here.
  if (readOnly(w.st)) return fail(ERROR_ACCESS_DENIED);
  // The host would unlink a file that is still open, so the Windows rule about sharing delete
  // access has to be applied by hand.
  if (!sharing().mayDelete({w.st.st_dev, w.st.st_ino})) return fail(ERROR_SHARING_VIOLATION);
  if (::unlinkat(w.dir.get(), w.name.c_str(), 0) != 0) return fail(errorFromErrno(errno));
  return TRUE;
}

// Checks both ends, claims them in the sharing table, copies into a temporary file in the
// destination folder and renames that into place. The two Share objects last until the return, so
// conflicting opens are refused while the copy runs.
BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  if (DWORD error; writeFault(&error)) return fail(error);
  Walk from, to;
  if (DWORD error = walkExisting(lpExistingFileName, &from)) return fail(error);
  if (!from.exists) return fail(ERROR_FILE_NOT_FOUND);
  if (registryFileName(from.components)) return fail(ERROR_SHARING_VIOLATION);
  if (S_ISDIR(from.st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (from.trailingSeparator) return fail(ERROR_INVALID_NAME);
  if (DWORD error = walkExisting(lpNewFileName, &to)) return fail(error);
  if (registryFileName(to.components)) return fail(ERROR_SHARING_VIOLATION);
  if (to.trailingSeparator) return fail(ERROR_INVALID_NAME);
  if (to.exists) {
    if (bFailIfExists) return fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(to.st.st_mode) || readOnly(to.st)) return fail(ERROR_ACCESS_DENIED);
  }
  Fd source;
  struct stat st;
  if (DWORD error = openRegular(from.dir.get(), from.name, O_RDONLY, &source, &st)) return fail(error);
  // A copy onto itself would destroy the source.
  if (to.exists && to.st.st_dev == st.st_dev && to.st.st_ino == st.st_ino) return fail(ERROR_SHARING_VIOLATION);
  Share readShare, writeShare;
  if (!readShare.acquire(st, GENERIC_READ, FILE_SHARE_READ)) return fail(ERROR_SHARING_VIOLATION);
  // Share mode 0 refuses if anyone has the destination open for reading or writing data. The
  // rename puts a new inode under the name, and such a handle would go on using the old one.
  if (to.exists && !writeShare.acquire(to.st, GENERIC_WRITE, 0)) return fail(ERROR_SHARING_VIOLATION);

  // The copy is written beside the destination and renamed over it, so a
  // failure leaves no half-written file behind.
  std::string temp;
  Fd target;
  // Only a name collision is worth another try; other errors end the call at once. The file stays
  // 0600 until its content is complete.
  for (int attempt = 0; attempt < 16 && !target.valid(); ++attempt) {
    temp = temporaryName(to.name);
    target = Fd(::openat(to.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid() && errno != EEXIST) return fail(errorFromErrno(errno));
  }
  if (!target.valid()) return fail(ERROR_ACCESS_DENIED);
  // Callers translate errno into the argument first, so the close and the unlink here can't
  // disturb the error that is reported.
  auto abandon = [&](DWORD error) {
    target.reset();
    ::unlinkat(to.dir.get(), temp.c_str(), 0);
    return fail(error);
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errorFromErrno(errno));
    if (n == 0) break;
    // A write may take only part of the chunk: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t m = ::write(target.get(), buffer.data() + done, size_t(n - done));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return abandon(m < 0 ? errorFromErrno(errno) : kErrorDiskFull);
      done += m;
    }
  }
  // The copy keeps the source's attributes, read-only included.
  if (::fchmod(target.get(), st.st_mode & 0777) != 0 || ::fsync(target.get()) != 0)
    return abandon(errorFromErrno(errno));
  target.reset();
  // With bFailIfExists the host itself refuses the rename if the destination appeared since the
  // walk, which the earlier to.exists test can't notice.
  int rc = ::renameat2(to.dir.get(), temp.c_str(), to.dir.get(), to.name.c_str(), bFailIfExists ? RENAME_NOREPLACE : 0);
  if (rc != 0 && bFailIfExists && (errno == EINVAL || errno == ENOSYS)) {
    struct stat existing;
    if (::fstatat(to.dir.get(), to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return abandon(ERROR_FILE_EXISTS);
    rc = ::renameat(to.dir.get(), temp.c_str(), to.dir.get(), to.name.c_str());
  }
  if (rc != 0) return abandon(errno == EEXIST ? ERROR_FILE_EXISTS : errorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  if (DWORD error; writeFault(&error)) return fail(error);
  Walk w;
  if (DWORD error = walkExisting(lpPathName, &w)) return fail(error);
  if (w.exists) return fail(ERROR_ALREADY_EXISTS);
  if (registryFileName(w.components)) return fail(ERROR_ACCESS_DENIED);
  // EEXIST means that the name appeared after the walk; the caller gets the same error as for one
  // the walk had found.
  if (::mkdirat(w.dir.get(), w.name.c_str(), 0777) != 0)
    return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : errorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  if (DWORD error; writeFault(&error)) return fail(error);
  Walk w;
  if (DWORD error = walkExisting(lpPathName, &w)) return fail(error);
  if (w.components.empty() || isSystemFolder(w.components)) return fail(ERROR_ACCESS_DENIED);
  if (!w.exists) return fail(ERROR_FILE_NOT_FOUND);
  if (!S_ISDIR(w.st.st_mode)) return fail(kErrorDirectory);
  // POSIX lets a host report a non-empty folder as ENOTEMPTY or EEXIST; errorFromErrno alone would
  // turn the second into ERROR_FILE_EXISTS.
  if (::unlinkat(w.dir.get(), w.name.c_str(), AT_REMOVEDIR) != 0)
    return fail(errno == ENOTEMPTY || errno == EEXIST ? kErrorDirNotEmpty : errorFromErrno(errno));
  return TRUE;
}

}  // extern "C"
