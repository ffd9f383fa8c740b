// The configuration dialog, the about box and the messages of the install,
// configure and remove flows.
#pragma once

#include "core/platform.h"

// Dialogs and controls of the language module.
enum : int {
  IDD_CONFIG = 6101,
  IDD_ABOUT = 6100,
  IDC_PORT = 6006,
  IDC_INTERRUPT = 6008,
  IDC_JOYSTICK = 6010,
  IDC_WAVESET = 6011,
  IDC_ADD_WAVESET = 6012,
  IDC_CONFIG_HELP = 32651,
  IDC_VERSION = 6016,
};

// The about box's item in the configuration dialog's system menu.
enum : UINT { IDM_ABOUT = 43 };

// Strings of the language module.
enum : INT {
  IDS_CAPTION = 1,
  IDS_CONFIG_ERROR_4 = 5,
  IDS_MENU_ABOUT = 301,
  IDS_CONFIG_ERROR_RESOURCES = 6001,
  IDS_CONFIG_ERROR_1 = 6002,
  IDS_REMOVE_FAILED = 6014,
  IDS_CONFIG_ERROR_OTHER = 6015,
};

// Help context of every help call of the configuration dialog.
enum : DWORD { HELP_CONTEXT_CONFIG = 5000 };

// The driver kind every service call of the flows passes.
enum : DWORD { DRIVER_KIND = 1 };

LRESULT DrvConfig(HWND parent, HMODULE module);
LRESULT ConfigRemove(HWND owner);
INT_PTR CALLBACK ConfigDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK DlgAboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Shows string id, formatted with the arguments, under caption string 1.
void AlertBox(HWND owner, INT stringId, ...);
// The message of a failed start chosen by the "Configuration Error" value.
void ConfigErrorAlert(DWORD code);
