// The one place that knows which platform the driver is built for.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>
#define WSTR(s) L##s
#else
#include <winapi/mmddk.h>
#define WSTR(s) u##s
#endif
