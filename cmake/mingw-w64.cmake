# The x86-64 cross build under its older name; see mingw-w64-i686.cmake and
# mingw-w64-x86_64.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
