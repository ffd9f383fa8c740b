// The host's side of the common file dialog: the module "COMDLG32.DLL" hands
// every GetOpenFileNameW request to the chooser set here and keeps a record
// of it. Tests answer with a path or a cancel; an interactive host asks its user,
// or leaves it to the dialog's window.
//
// Threads: the chooser runs on the thread that called GetOpenFileNameW.
#pragma once

#include <winapi/windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace winapi {

struct FileChooserRequest {
  DWORD structSize = 0;
  HWND owner = nullptr;
  std::u16string title;
  std::u16string initialDir;
  // (description, pattern) pairs of the filter, in order.
  std::vector<std::pair<std::u16string, std::u16string>> filters;
  DWORD filterIndex = 0;
  DWORD flags = 0;
  DWORD maxFile = 0;
  DWORD maxFileTitle = 0;
  // Answers the dialog refused (a file or folder that must exist and does not);
  // the chooser is asked again after each.
  std::vector<std::u16string> refused;
};

// The chosen Windows path, or nullopt for Cancel.
using FileChooser = std::function<std::optional<std::u16string>(const FileChooserRequest&)>;

// Without a chooser the dialog shows the file chooser window of the windowing
// subset (winapi/ui.h), which a person or the automation interface answers.
// Lasts across machines.
void setFileChooser(FileChooser chooser);
// The requests made since the last clear, as the chooser last saw each.
std::vector<FileChooserRequest> fileChooserRequests();
void clearFileChooserRequests();

}  // namespace winapi
