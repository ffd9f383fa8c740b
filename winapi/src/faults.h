#pragma once

#include <winapi/machine.h>

namespace winapi::faults {

// True when this call of the kind is to fail; *error gets the error to report.
bool hit(Fault fault, DWORD* error);

}  // namespace winapi::faults
