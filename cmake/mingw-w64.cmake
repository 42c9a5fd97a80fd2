# Cross-compiling for Windows x86_64 with Debian's MinGW-w64, posix thread model
# (std::thread, std::mutex and std::condition_variable need it with GCC 12).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# Libraries and headers come from the MinGW sysroot and the cross-built
# dependencies (ORVALIS_WINDOWS_DEPS, a list of install prefixes); programs
# (compilers, generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix} ${ORVALIS_WINDOWS_DEPS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVALIS_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Run the cross-built test programs (gtest discovery and ctest) under Wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ORVALIS_WINE wine)
  if(ORVALIS_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVALIS_WINE})
  endif()
endif()
