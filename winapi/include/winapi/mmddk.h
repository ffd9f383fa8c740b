// What the multimedia layer offers installable drivers: the driver messages, the
// open descriptions and the four services a driver imports.
#pragma once

#include <winapi/mmsystem.h>

// Installable-driver messages.
#define DRV_LOAD 0x0001
#define DRV_ENABLE 0x0002
#define DRV_OPEN 0x0003
#define DRV_CLOSE 0x0004
#define DRV_DISABLE 0x0005
#define DRV_FREE 0x0006
#define DRV_CONFIGURE 0x0007
// A nonzero answer means the driver has a configuration dialog to offer; zkcpl sends DRV_CONFIGURE
// for its configure command only after such an answer.
#define DRV_QUERYCONFIGURE 0x0008
#define DRV_INSTALL 0x0009
#define DRV_REMOVE 0x000A
#define DRV_EXITSESSION 0x000B
#define DRV_POWER 0x000F
#define DRV_RESERVED 0x0800
#define DRV_USER 0x4000
// Answers to DRV_CONFIGURE, DRV_INSTALL and DRV_REMOVE. Cancel is 0, so a driver that returns 0
// for one of these messages is reported as cancelled.
#define DRVCNF_CANCEL 0x0000
#define DRVCNF_OK 0x0001
#define DRVCNF_RESTART 0x0002

// Callback kinds as DriverCallback takes them.
#define DCB_NULL 0x0000
#define DCB_WINDOW 0x0001
#define DCB_TASK 0x0002
#define DCB_FUNCTION 0x0003
#define DCB_EVENT 0x0005
// Picks the callback kind out of the flags. DCB_NOSWITCH lies outside the mask and can be combined
// with a kind: 0x000B & 0x0007 gives 3, DCB_FUNCTION.
#define DCB_TYPEMASK 0x0007
#define DCB_NOSWITCH 0x0008

// Device messages.
#define WODM_GETNUMDEVS 3
#define WODM_GETDEVCAPS 4
#define WODM_OPEN 5
#define WODM_CLOSE 6
#define WODM_PREPARE 7
#define WODM_UNPREPARE 8
#define WODM_WRITE 9
#define WODM_PAUSE 10
#define WODM_RESTART 11
#define WODM_RESET 12
#define WODM_GETPOS 13
#define WODM_GETPITCH 14
#define WODM_SETPITCH 15
#define WODM_GETVOLUME 16
#define WODM_SETVOLUME 17
#define WODM_GETPLAYBACKRATE 18
#define WODM_SETPLAYBACKRATE 19
#define WODM_BREAKLOOP 20
#define WIDM_GETNUMDEVS 50
#define WIDM_GETDEVCAPS 51
#define WIDM_OPEN 52
#define WIDM_CLOSE 53
#define WIDM_PREPARE 54
#define WIDM_UNPREPARE 55
#define WIDM_ADDBUFFER 56
#define WIDM_START 57
#define WIDM_STOP 58
#define WIDM_RESET 59
#define WIDM_GETPOS 60
// Message numbers are unique only within one device class: 3 is MODM_OPEN here but also
// WODM_GETNUMDEVS, AUXDM_GETNUMDEVS and MXDM_OPEN, so each class needs its own dispatch.
#define MODM_GETNUMDEVS 1
#define MODM_GETDEVCAPS 2
#define MODM_OPEN 3
#define MODM_CLOSE 4
#define MODM_PREPARE 5
#define MODM_UNPREPARE 6
#define MODM_DATA 7
#define MODM_LONGDATA 8
#define MODM_RESET 9
#define MODM_GETVOLUME 10
#define MODM_SETVOLUME 11
#define MODM_CACHEPATCHES 12
#define MODM_CACHEDRUMPATCHES 13
#define MIDM_GETNUMDEVS 53
#define MIDM_GETDEVCAPS 54
#define MIDM_OPEN 55
#define MIDM_CLOSE 56
#define MIDM_PREPARE 57
#define MIDM_UNPREPARE 58
#define MIDM_ADDBUFFER 59
#define MIDM_START 60
#define MIDM_STOP 61
#define MIDM_RESET 62
#define AUXDM_GETNUMDEVS 3
#define AUXDM_GETDEVCAPS 4
#define AUXDM_GETVOLUME 5
#define AUXDM_SETVOLUME 6
#define MXDM_GETNUMDEVS 1
#define MXDM_GETDEVCAPS 2
#define MXDM_OPEN 3
#define MXDM_CLOSE 4
#define MXDM_GETLINEINFO 5
#define MXDM_GETLINECONTROLS 6
#define MXDM_GETCONTROLDETAILS 7
#define MXDM_SETCONTROLDETAILS 8
// Lies above the highest device message, 62, so it clashes with none in any class.
#define DRVM_INIT 100
#define MXDM_INIT DRVM_INIT

#pragma pack(push, 1)

// Byte packing is part of the layout shared with drivers. With 8-byte handles and pointers,
// dnDevNode sits at offset 36, right after the 4-byte uMappedDeviceID, instead of 40.
typedef struct waveopendesc_tag {
  HWAVE hWave;
  LPWAVEFORMAT lpFormat;
  DWORD_PTR dwCallback;
  DWORD_PTR dwInstance;
  UINT uMappedDeviceID;
  DWORD_PTR dnDevNode;
} WAVEOPENDESC, *PWAVEOPENDESC, *LPWAVEOPENDESC;

typedef struct midiopenstrmid_tag {
  DWORD dwStreamID;
  UINT uDeviceID;
} MIDIOPENSTRMID;

typedef struct midiopendesc_tag {
  HMIDI hMidi;
  DWORD_PTR dwCallback;
  DWORD_PTR dwInstance;
  DWORD_PTR dnDevNode;
  DWORD cIds;
  // Start of a variable-length array with cIds entries. The record's size already covers one, so
  // three streams need two more entries of 8 bytes, 16 bytes past sizeof.
  MIDIOPENSTRMID rgIds[1];
} MIDIOPENDESC, *PMIDIOPENDESC, *LPMIDIOPENDESC;

typedef struct tMIXEROPENDESC {
  HMIXER hmx;
  LPVOID pReserved0;
  DWORD_PTR dwCallback;
  DWORD_PTR dwInstance;
  DWORD_PTR dnDevNode;
} MIXEROPENDESC, *PMIXEROPENDESC, *LPMIXEROPENDESC;

#pragma pack(pop)

// A task started by mmTaskCreate: the default calling convention, not CALLBACK.
typedef void (*LPTASKCALLBACK)(DWORD_PTR dwInst);
#define TASKERR_NOTASKSUPPORT 1
#define TASKERR_OUTOFMEMORY 2

// The function callback an application gives.
typedef void(CALLBACK* DRVCALLBACK)(HDRVR hdrvr, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

#ifdef __cplusplus
extern "C" {
#endif

// The callback and instance values come from the open description, which does not hold the
// callback kind; that goes in dwFlags as a DCB_ value.
BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                           DWORD_PTR dwParam1, DWORD_PTR dwParam2);
UINT WINAPI mmTaskCreate(LPTASKCALLBACK lpfn, HANDLE* lph, DWORD_PTR dwInst);
// A driver's DriverProc passes the messages it does not handle itself on to this, with its own
// arguments unchanged.
LRESULT WINAPI DefDriverProc(DWORD_PTR dwDriverIdentifier, HDRVR hdrvr, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
HMODULE WINAPI GetDriverModuleHandle(HDRVR hDriver);

#ifdef __cplusplus
}
#endif
