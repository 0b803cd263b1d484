# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix compilers, whose C++ library
# has std::thread and std::mutex). Programs and libraries link their runtime statically: a
# Windows machine has no libstdc++ or winpthread DLLs to offer.
set(KESTO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
