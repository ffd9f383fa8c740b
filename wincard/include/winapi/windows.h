// On Windows the platform layer is the platform itself.
#pragma once
#include <windows.h>
