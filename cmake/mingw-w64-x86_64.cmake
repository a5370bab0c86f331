# Cross-compile for 64-bit Windows with the posix-threads mingw-w64 compilers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the header-only libraries are made visible, never all of /usr/include:
# a Linux header reached by accident must fail this build.
set(DRAVIX_HEADER_ONLY_ROOT "${CMAKE_BINARY_DIR}/header-only")
file(MAKE_DIRECTORY "${DRAVIX_HEADER_ONLY_ROOT}")
foreach(dir nlohmann toml++)
  if(EXISTS "/usr/include/${dir}" AND NOT EXISTS "${DRAVIX_HEADER_ONLY_ROOT}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${DRAVIX_HEADER_ONLY_ROOT}/${dir}" SYMBOLIC)
  endif()
endforeach()

# Executables carry their C and C++ runtimes: they import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Test programs built here run through Wine on the build machine.
find_program(DRAVIX_WINE wine)
if(DRAVIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVIX_WINE})
endif()
