# Cross build of the release wheels with zig's clang, for one target triple
# given as KORVU_SRM_TARGET (x86_64-linux-gnu.2.17, aarch64-linux-musl, ...)
# and the zig executable as KORVU_SRM_ZIG. CMakeLists.txt loads this file
# when KORVU_SRM_TARGET is set; tools/build_wheels.sh sets both.
#
# zig brings the C library of the target (glibc headers and stubs of the
# version named in the triple, or musl) and links libc++, libc++abi and
# libunwind statically, with their symbols kept inside the module by its
# version script: the module needs no C++ runtime of its own at run time.

set(KORVU_SRM_TARGET "" CACHE STRING "zig target triple of a release build (empty: the local compiler)")
set(KORVU_SRM_ZIG "" CACHE FILEPATH "The zig executable of a release build")
if(NOT KORVU_SRM_TARGET MATCHES "^(x86_64|aarch64)-linux-(gnu\\.2\\.[0-9]+|musl)$")
  message(FATAL_ERROR "KORVU_SRM_TARGET must be x86_64 or aarch64, linux, gnu.2.N or musl, got '${KORVU_SRM_TARGET}'")
endif()
if(NOT EXISTS "${KORVU_SRM_ZIG}")
  message(FATAL_ERROR "KORVU_SRM_ZIG must name the zig executable, got '${KORVU_SRM_ZIG}'")
endif()
# Settings that the compiler checks' inner projects need as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVU_SRM_TARGET KORVU_SRM_ZIG)

string(REGEX MATCH "^[a-z0-9_]+" arch "${KORVU_SRM_TARGET}")
string(REGEX MATCH "(gnu|musl)" libc "${KORVU_SRM_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${arch}")

# CMake takes a compiler as one executable: a two-line script runs `zig c++`.
set(wrapper "${CMAKE_BINARY_DIR}/zig-c++-${KORVU_SRM_TARGET}")
file(WRITE "${wrapper}" "#!/bin/sh\nexec '${KORVU_SRM_ZIG}' c++ -target ${KORVU_SRM_TARGET} \"$@\"\n")
file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CMAKE_CXX_COMPILER "${wrapper}")

# The target's C library, for the extension suffix that CMakeLists.txt
# sets once it knows the Python version.
set(KORVU_SRM_TARGET_LIBC "${libc}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# CMake's checks of the compiler link nothing: zig builds libc++, libc++abi,
# libunwind and the C library's stubs for every combination of target,
# optimisation, stripping and position independence that it links, and a
# linked check would have it build another set beside the modules' own (about
# three processor-minutes a target). The check that identifies the compiler
# only compiles when it knows the target (zig takes --target= as -target), and
# the others build static libraries. So each target's runtime is built once,
# at the first module's link, and every later build for that target (the
# modules of the other Pythons) takes it from zig's cache.
set(CMAKE_CXX_COMPILER_TARGET "${KORVU_SRM_TARGET}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# zig keeps frame pointers in optimised code, which GCC leaves out. What
# clang's inliner would otherwise keep out of the loops over the pairs is
# forced inline in the engine (src/engine/force_inline.hpp).
set(CMAKE_CXX_FLAGS_INIT "-fomit-frame-pointer")
