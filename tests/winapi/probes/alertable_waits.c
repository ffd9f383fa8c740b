/* What alertable waits do with completion routines already queued, as the
   platform answers it. Build and run under Wine:
     x86_64-w64-mingw32-gcc -O1 -o alertable_waits.exe alertable_waits.c
     WINEPREFIX=/tmp/probe-prefix wine alertable_waits.exe
   The answers are pinned in sync_test.cpp (AlertableWaitLooksAtItsObjectsFirst). */
#include <windows.h>
#include <stdio.h>
/* Prints what the platform answers when dialog, combo-box, button, menu, message-box and version
   calls get missing resources, odd indexes or handles that name nothing. It runs straight through
   and judges nothing; the printed lines are the result. The combo box and the check box keep their
   state from one message to the next, so the order of the messages decides what later lines show.
   The dialog procedure handles no message and is there because the dialog call takes one. */
static INT_PTR CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) { return FALSE; }
int main(void) {
  SetLastError(0xdeadbeef);
  /* The program is built from this source alone and has no dialog template 999, so the call fails
     instead of waiting for a user. */
  INT_PTR r = DialogBoxParamW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(999), NULL, proc, 0);
  printf("DialogBoxParam missing: %ld err %lu\n", (long)r, GetLastError());
  SetLastError(0xdeadbeef);
  r = DialogBoxParamW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(999), (HWND)0x1234, proc, 0);
  printf("DialogBoxParam missing bad parent: %ld err %lu\n", (long)r, GetLastError());
  /* The style has no CBS_SORT, so strings keep the order they are added in: "a" gets index 0 and
     "b" index 1. */
  HWND combo = CreateWindowW(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL, 0, 0, 100, 100, NULL, NULL, NULL, NULL);
  printf("combo %p\n", combo);
  printf("getcursel empty %ld\n", (long)SendMessageW(combo, CB_GETCURSEL, 0, 0));
  printf("add a %ld\n", (long)SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)L"a"));
  printf("add b %ld\n", (long)SendMessageW(combo, CB_ADDSTRING, 0, (LPARAM)L"b"));
  /* Index 1 is the last item and 5 lies past the end. Item 0 gets no data, so reading it shows the
     default. */
  printf("setitemdata 1 %ld\n", (long)SendMessageW(combo, CB_SETITEMDATA, 1, 10));
  printf("setitemdata 5 %ld\n", (long)SendMessageW(combo, CB_SETITEMDATA, 5, 10));
  printf("getitemdata 1 %ld\n", (long)SendMessageW(combo, CB_GETITEMDATA, 1, 0));
  printf("getitemdata 0 %ld\n", (long)SendMessageW(combo, CB_GETITEMDATA, 0, 0));
  printf("getitemdata 5 %ld\n", (long)SendMessageW(combo, CB_GETITEMDATA, 5, 0));
  /* A valid selection comes first, so that the reading after index 7 tells whether a refused index
     keeps or clears it. */
  printf("setcursel 1 %ld\n", (long)SendMessageW(combo, CB_SETCURSEL, 1, 0));
  printf("setcursel 7 %ld\n", (long)SendMessageW(combo, CB_SETCURSEL, 7, 0));
  printf("getcursel after 7 %ld\n", (long)SendMessageW(combo, CB_GETCURSEL, 0, 0));
  /* Selects again, so that -1, which asks for no selection, starts from a known one. */
  printf("setcursel 1 %ld\n", (long)SendMessageW(combo, CB_SETCURSEL, 1, 0));
  printf("setcursel -1 %ld\n", (long)SendMessageW(combo, CB_SETCURSEL, (WPARAM)-1, 0));
  printf("getcursel after -1 %ld\n", (long)SendMessageW(combo, CB_GETCURSEL, 0, 0));
  HWND check = CreateWindowW(L"BUTTON", L"x", BS_AUTOCHECKBOX, 0, 0, 100, 100, NULL, NULL, NULL, NULL);
  printf("check initial %ld\n", (long)SendMessageW(check, BM_GETCHECK, 0, 0));
  SendMessageW(check, BM_SETCHECK, 1, 0);
  printf("check after set1 %ld\n", (long)SendMessageW(check, BM_GETCHECK, 0, 0));
  /* State 2 is the indeterminate one, which belongs to three-state boxes; this box has two states. */
  SendMessageW(check, BM_SETCHECK, 2, 0);
  printf("check after set2 %ld\n", (long)SendMessageW(check, BM_GETCHECK, 0, 0));
  HWND push = CreateWindowW(L"BUTTON", L"x", BS_PUSHBUTTON, 0, 0, 100, 100, NULL, NULL, NULL, NULL);
  SendMessageW(push, BM_SETCHECK, 1, 0);
  printf("push after set1 %ld\n", (long)SendMessageW(push, BM_GETCHECK, 0, 0));
  SetLastError(0xdeadbeef);
  printf("getdlgitem missing %p err %lu\n", GetDlgItem(combo, 77), GetLastError());
  SetLastError(0xdeadbeef);
  printf("getdlgitem badwnd %p err %lu\n", GetDlgItem((HWND)0x1234, 77), GetLastError());
  SetLastError(0xdeadbeef);
  printf("appendmenu bad %d err %lu\n", AppendMenuW((HMENU)0x1234, MF_STRING, 43, L"x"), GetLastError());
  SetLastError(0xdeadbeef);
  printf("enddialog bad %d err %lu\n", EndDialog((HWND)0x1234, 0), GetLastError());
  SetLastError(0xdeadbeef);
  printf("getwindowrect bad %d err %lu\n", GetWindowRect((HWND)0x1234, &(RECT){0}), GetLastError());
  printf("isdlgbuttonchecked bad %u\n", IsDlgButtonChecked((HWND)0x1234, 1));
  SetLastError(0xdeadbeef);
  printf("msgbox bad type %d err %lu\n", MessageBoxW(NULL, L"t", L"c", 7), GetLastError());
  SetLastError(0xdeadbeef);
  SetLastError(0xdeadbeef);
  DWORD h; printf("verinfo size missing %lu err %lu\n", GetFileVersionInfoSizeW(L"C:\\nope\\x.dll", &h), GetLastError());
  return 0;
}
