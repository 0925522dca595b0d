# What both mingw-w64 toolchain files share; each sets MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR
# first. The -posix compilers use the POSIX thread model of the toolchain; the program itself has
# one thread, so either model gives the same program.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# The C99 printf and scanf of the mingw-w64 runtime rather than the one of msvcrt.dll, so the
# "%2X" conversions of the upgrade file and the formats of the messages behave as the C standard
# says, as they do with the C libraries of the other platforms.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

# Libraries and headers come from the target's sysroot only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets a build machine run the test programs (none are built for Windows today) under Wine.
find_program(MINGW_WINE wine)
if(MINGW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MINGW_WINE})
endif()
