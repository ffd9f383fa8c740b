# Cross build of the Windows half with mingw-w64 for 32-bit x86, the
# architecture of Windows NT 4.0 and the driver's main target.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ZK_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
