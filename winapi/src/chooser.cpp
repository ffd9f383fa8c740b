// The common file dialog's mechanism: the request as the dialog understood
// it, the host's chooser, and the checks the dialog makes on its answer.
#include <winapi/chooser.h>
#include <winapi/commdlg.h>
#include <winapi/ui.h>

#include "text.h"

#include <cstring>
#include <mutex>

namespace winapi {
namespace {

constexpr int kMaxRefusals = 64;  // a chooser that keeps giving wrong answers is cancelled

struct ChooserState {
  std::mutex mutex;
  FileChooser chooser;
  std::vector<FileChooserRequest> requests;
};

ChooserState& chooserState() {
  static ChooserState* s = new ChooserState;
  return *s;
}

thread_local DWORD tExtendedError = 0;

size_t length(LPCWSTR text) { return text ? std::char_traits<char16_t>::length(text) : 0; }

// Refused paths: a file that must exist must be a file; a folder that must exist must be one.
bool acceptable(const std::u16string& path, DWORD flags) {
  if (path.empty()) return false;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (flags & OFN_FILEMUSTEXIST)
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (flags & OFN_PATHMUSTEXIST) {
    size_t slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return true;
    std::u16string folder = path.substr(0, slash == 2 && path[1] == u':' ? 3 : slash);
    DWORD folderAttributes = GetFileAttributesW(folder.c_str());
    return folderAttributes != INVALID_FILE_ATTRIBUTES && (folderAttributes & FILE_ATTRIBUTE_DIRECTORY);
  }
  return true;
}

}  // namespace

void setFileChooser(FileChooser chooser) {
  std::lock_guard guard(chooserState().mutex);
  chooserState().chooser = std::move(chooser);
}

std::vector<FileChooserRequest> fileChooserRequests() {
  std::lock_guard guard(chooserState().mutex);
  return chooserState().requests;
}

void clearFileChooserRequests() {
  std::lock_guard guard(chooserState().mutex);
  chooserState().requests.clear();
}

namespace commdlg {

DWORD extendedError() { return tExtendedError; }

BOOL getOpenFileName(LPOPENFILENAMEW ofn) {
  tExtendedError = 0;
  if (!ofn) {
    tExtendedError = CDERR_INITIALIZATION;
    return FALSE;
  }
  // The earlier, shorter record and the whole one are both understood.
  if (ofn->lStructSize != sizeof(OPENFILENAMEW) && ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400W) {
    tExtendedError = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
    tExtendedError = CDERR_INITIALIZATION;
    return FALSE;
  }
  if ((ofn->Flags & OFN_ENABLEHOOK) && !ofn->lpfnHook) {
    tExtendedError = CDERR_NOHOOK;
    return FALSE;
  }
  FileChooserRequest request;
  request.structSize = ofn->lStructSize;
  request.owner = ofn->hwndOwner;
  request.title = ofn->lpstrTitle ? ofn->lpstrTitle : u"Open";
  if (ofn->lpstrInitialDir) request.initialDir = ofn->lpstrInitialDir;
  for (LPCWSTR item = ofn->lpstrFilter; item && *item;) {
    std::u16string description(item);
    item += length(item) + 1;
    std::u16string pattern(item);
    request.filters.emplace_back(std::move(description), std::move(pattern));
    if (!*item) break;
    item += length(item) + 1;
  }
  request.filterIndex = ofn->nFilterIndex;
  request.flags = ofn->Flags;
  request.maxFile = ofn->nMaxFile;
  request.maxFileTitle = ofn->lpstrFileTitle ? ofn->nMaxFileTitle : 0;

  FileChooser chooser;
  {
    std::lock_guard guard(chooserState().mutex);
    chooser = chooserState().chooser;
  }
  bool windowFailed = false;
  if (!chooser) {
    // No chooser set: the dialog's window asks whoever looks at the screen.
    chooser = [&windowFailed](const FileChooserRequest& r) -> std::optional<std::u16string> {
      bool shown = false;
      auto chosen = ui::runFileChooser({r.owner, r.title, r.initialDir, r.filters}, &shown);
      if (!shown) windowFailed = true;
      return chosen;
    };
  }
  std::optional<std::u16string> answer;
  for (int round = 0; chooser && round <= kMaxRefusals; ++round) {
    answer = chooser(request);
    if (!answer || acceptable(*answer, ofn->Flags)) break;
    request.refused.push_back(*answer);
    answer.reset();
  }
  {
    std::lock_guard guard(chooserState().mutex);
    chooserState().requests.push_back(request);
  }
  if (windowFailed) {
    tExtendedError = CDERR_DIALOGFAILURE;
    return FALSE;
  }
  if (!answer) return FALSE;  // cancelled: no extended error

  const std::u16string& path = *answer;
  if (path.size() + 1 > ofn->nMaxFile) {
    // The size needed, in characters, goes into the first two bytes.
    if (ofn->nMaxFile >= 1) ofn->lpstrFile[0] = WCHAR(path.size() + 1 > 0xFFFF ? 0xFFFF : path.size() + 1);
    tExtendedError = FNERR_BUFFERTOOSMALL;
    return FALSE;
  }
  std::memcpy(ofn->lpstrFile, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  size_t slash = path.find_last_of(u"\\/");
  size_t nameAt = slash == std::u16string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of(u'.');
  ofn->nFileOffset = WORD(nameAt);
  ofn->nFileExtension = WORD(dot != std::u16string::npos && dot >= nameAt ? dot + 1 : path.size());
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) {
    std::u16string name = path.substr(nameAt);
    if (name.size() + 1 > ofn->nMaxFileTitle) {
      // A title that does not fit is left out, not cut.
      ofn->lpstrFileTitle[0] = 0;
    } else {
      std::memcpy(ofn->lpstrFileTitle, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    }
  }
  return TRUE;
}

}  // namespace commdlg
}  // namespace winapi
