# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain (the
# POSIX thread model, which std::thread and std::mutex need). The programs are
# linked statically, so they run without the toolchain's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSARYN_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TESSARYN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSARYN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSARYN_MINGW}-windres)

# Libraries and headers come from the toolchain's root only; programs run here.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSARYN_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs; wide-character Win32 calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# GCC 12's C++23 headers define std::type_info::operator== inline, and the
# static libstdc++ defines it too (the same comparison): the linker takes one.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
