// Installation and configuration: the driver's parameters in the registry, the
// kernel-mode driver's service, the waveset library and the mixer shortcut.
// Everything here runs on the thread that sends the installable-driver
// messages; nothing is locked.
#pragma once

#include "core/platform.h"

// How the installation code reaches the kernel-mode driver's service.
struct RegAccessRecord {
  SC_HANDLE hServiceManager;  // null while the service control manager is not open
  LPCWSTR ServiceName;        // not owned; set by DrvCreateServicesNode
  WCHAR TempFileName[MAX_PATH];  // deleted when the manager is released, unless empty
};

// The card settings the configuration dialog shows.
struct ConfigRecord {
  DWORD Port;       // 0xFFFF when none is recorded
  DWORD Interrupt;  // 16 when none is recorded
  DWORD Joystick;   // nonzero: the joystick port is on; 1 when none is recorded
};

extern RegAccessRecord RegAccess;
extern ConfigRecord CurrentConfig;

// Names in the device key.
extern const WCHAR gszDevice0[];
extern const WCHAR gszJoystick[];

enum : DWORD {
  DEFAULT_PORT = 0xFFFF,
  DEFAULT_INTERRUPT = 16,
  DEFAULT_JOYSTICK = 1,
};

// The Windows directory with first and second appended, in path of capacity
// characters; FALSE when the directory is unknown or the whole does not fit.
BOOL DrvWindowsPath(LPWSTR path, UINT capacity, LPCWSTR first, LPCWSTR second);

// ---- Driver parameters ------------------------------------------------------
// Statuses are registry statuses: 0, ERROR_FILE_NOT_FOUND (2) when the key does
// not open or a value is not a REG_DWORD, else the failing call's status.

// The parameters key's subkey at that position in enumeration order; never
// creates one. The caller closes it.
HKEY DrvOpenDeviceKey(LPCWSTR serviceName, DWORD deviceIndex);
// Device 0 is written under "Device0", created when absent; others by position.
LSTATUS DrvSetDeviceIdParameter(RegAccessRecord* access, DWORD deviceIndex, LPCWSTR valueName, DWORD value);
// Reads by position, device 0 too; *value is written only on success.
LSTATUS DrvQueryDeviceIdParameter(RegAccessRecord* access, DWORD deviceIndex, LPCWSTR valueName, DWORD* value);
// Port, Interrupt and Joystick of device 0, each with its default when unreadable.
ConfigRecord DrvGetConfiguration();
// Writes the Joystick field of the ConfigRecord that configuration points to;
// TRUE on success. Shaped as the parameter callback of DrvConfigureDriver.
BOOL DrvSetConfiguration(PVOID configuration);
// Names the MIDI mapper's scheme; silent when the mapper's key does not open.
void DrvSetMapperName(LPCWSTR schemeName);

// ---- Kernel driver service --------------------------------------------------

enum : DWORD { SERVICE_LOCK_RETRY_MS = 100, SERVICE_LOCK_ATTEMPTS = 20 };

// Writes the driver's parameters after the service exists, before its start.
typedef BOOL (*DrvParameterCallback)(PVOID argument);

SC_HANDLE DrvOpenService(RegAccessRecord* access);
BOOL DrvCloseService(RegAccessRecord* access, SC_HANDLE service);
// TRUE when a kernel driver service of that name exists afterwards. Sets
// ServiceName and opens the manager when it is not open.
BOOL DrvCreateServicesNode(LPCWSTR serviceName, DWORD driverKind, RegAccessRecord* access, BOOL create);
void DrvCloseServiceManager(RegAccessRecord* access);
// TRUE when the service no longer exists.
BOOL DrvDeleteServicesNode(RegAccessRecord* access);
// TRUE when the service runs; a start also makes it start with the system.
BOOL DrvLoadKernelDriver(RegAccessRecord* access);
// Makes the service start on demand and asks a running one to stop.
BOOL DrvUnloadKernelDriver(RegAccessRecord* access);
// TRUE when the service is a kernel driver that runs or is stopping.
BOOL DrvIsDriverLoaded(RegAccessRecord* access);
// Creates the service when needed, lets the callback write parameters, starts
// the driver and sends the card its two vendor requests through auxiliary device 0.
BOOL DrvConfigureDriver(RegAccessRecord* access, LPCWSTR serviceName, DWORD driverKind,
                        DrvParameterCallback callback, PVOID argument);
// DRVCNF_CANCEL when the deletion failed, DRVCNF_RESTART when the deleted
// driver had been running, else DRVCNF_OK.
DWORD DrvRemoveDriver(RegAccessRecord* access);

// ---- Waveset library ----------------------------------------------------------

// The library's key below HKEY_LOCAL_MACHINE, its selected number and an entry's title.
extern const WCHAR gszWavesetKey[];
extern const WCHAR gszWavesetCurrent[];
extern const WCHAR gszWavesetTitle[];

enum : DWORD {
  WAVESET_FIRST = 2,
  WAVESET_LAST = 254,
  WAVESET_TITLE_CHARS = 80,    // a title, without its terminating null
  WAVESET_FILE_TITLE_CHARS = 16,  // the file chooser's file-title buffer
  WAVESET_PATH_CHARS = 255,    // the file chooser's path buffer
};

// Creates the library with its default entry 0002 and sets "current" to 2:
// 0 on success, 1 as soon as a step fails.
BYTE drvproc_create_keys();
// Registers the waveset file under the first free number and returns it (2 to
// 254), or 0 when nothing was registered. title (WAVESET_TITLE_CHARS + 1
// characters) holds the file's name on entry and the waveset's title on return.
DWORD waverom_add_file_to_registry(LPCWSTR path, LPWSTR title);
// The common file dialog for one waveset file: path (at least 255 characters)
// and fileTitle (at least 16) receive the choice. TRUE when a file was chosen.
BOOL GetFileNameForOpen(HWND owner, LPWSTR path, LPWSTR fileTitle);
// The configuration dialog's "add a waveset": choose a file, copy it into the
// system directory unless it is there already, register it. TRUE when the file
// is in the system directory; title (WAVESET_TITLE_CHARS + 1 characters) and
// *number (0 when the registration failed) then describe the new entry.
BOOL drvproc_AddWaveset(HWND owner, LPWSTR title, DWORD* number);
// The name a chosen file gets in the system directory: the last component of
// the file title, or of the path when the title is empty. FALSE when that is
// no plain file name (empty, "." or "..", a drive, a device name).
BOOL DrvWavesetFileName(LPCWSTR path, LPCWSTR fileTitle, LPCWSTR* name);

// ---- Mixer shortcut -----------------------------------------------------------

// Reads the shell's "Common Programs" folder into buffer (*size bytes in, the
// bytes read out): 0 when read, 1 when not.
DWORD drvproc_GetStartMenuDir(LPBYTE buffer, LPDWORD size);
// Creates the shortcut to the mixer application; returns 1 in every case.
DWORD drvproc_AddMixerToStartMenu();
void drvproc_RemoveMixerFromStartMenu();
// Writes a shell link at shortcutPath (ANSI code page) to target with the
// description; the COM status of the last step.
HRESULT drvproc_CreateLink(LPCWSTR target, LPCSTR shortcutPath, LPCWSTR description);
