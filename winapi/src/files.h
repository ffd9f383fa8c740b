// Files of the emulated machine, as CreateFileW opens them for a path that is
// not a device ("\\.\NAME"). Paths map into the machine's root and never leave it.
#pragma once

#include "handles.h"

#include <string_view>

namespace winapi::files {

class DiskFile : public KernelObject {
 public:
  DiskFile() : KernelObject(ObjectKind::File) {}
  // Each sets the last error and answers FALSE on failure, as the platform call does.
  virtual BOOL read(void* buffer, DWORD size, DWORD* done) = 0;
  virtual BOOL write(const void* buffer, DWORD size, DWORD* done) = 0;
  virtual DWORD size(DWORD* high) = 0;
  virtual DWORD seek(LONG distance, LONG* distanceHigh, DWORD method) = 0;
};

// Null, with the last error set, when the path is refused or the file cannot be opened.
ObjectPtr open(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

}  // namespace winapi::files
