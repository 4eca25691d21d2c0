# The build's options and the compile definitions they become, in one place.
#
# Set by the caller: -D<NAME>=<value> to cmake, -Ccmake.define.<NAME>=<value>
# to pip.
#
#   KORVU_SRM_LIMIT_BITS   8 to 32, default 32 (the normal build). For tests
#                          and measurements only: the engine switches to its
#                          wider paths at 2^B instead of 2^32, and its other
#                          size-dependent switches move down with it
#                          (src/engine/size_limits.hpp), so that small images
#                          reach the paths of very large ones. Both modules
#                          are compiled with KORVU_SRM_LIMIT_BITS=B, and the
#                          build writes B beside korvu_srm
#                          (korvu_srm-limit-bits.txt), from which the tests
#                          take the sizes at the switches. Results are the
#                          same in every such build; korvu's labels turn
#                          int64 from 2^(B-1) regions on.
#   KORVU_SRM_TARGET       a zig target triple (x86_64-linux-gnu.2.17,
#                          aarch64-linux-musl, ...): a release wheel's build
#                          with zig for that target (cmake/zig_toolchain.cmake,
#                          which sets KORVU_SRM_TARGET_LIBC from it). Empty,
#                          the default: the local compiler, whose C++ runtime
#                          the install step bundles (cmake/bundle_runtime.cmake).
#   KORVU_SRM_ZIG          the zig executable of such a build.
#   KORVU_OBJECT_CACHE     ON by default: compiled objects are kept by content
#                          in the build folder, so that a reinstall of
#                          unchanged sources compiles nothing
#                          (cmake/object_cache.cmake).
#
# Fixed per module by CMakeLists.txt, not chosen by the caller:
#
#   KORVU_ENGINE_PLAIN     korvu_srm: the engine without its masks, teams of
#                          threads and least region size, which korvu_srm
#                          never uses (src/engine/srm.hpp).
#   KORVU_POOL_PER_THREAD  korvu._engine: a pool of kept mappings per thread,
#                          each with a lock, since korvu._engine segments
#                          without the interpreter lock; korvu_srm's single
#                          pool needs none (src/memory/mapping_pool.hpp).
#
# pip's builds pass KORVU_SRM_LIMIT_BITS and KORVU_SRM_TARGET at their
# defaults unless told otherwise (pyproject.toml, [tool.scikit-build]), so
# that a kept build folder's cache never carries a test build's value over.
# The tools that build outside pip (tools/sanitize.sh, benchmarks/paths.py,
# tools/build_wheels.sh, tools/release.sh) pass these options by name.

set(KORVU_SRM_LIMIT_BITS 32 CACHE STRING "Bits of the engine's size limit (tests only; 32 for normal use)")
if(NOT KORVU_SRM_LIMIT_BITS MATCHES "^[0-9]+$" OR KORVU_SRM_LIMIT_BITS LESS 8 OR KORVU_SRM_LIMIT_BITS GREATER 32)
  message(FATAL_ERROR "KORVU_SRM_LIMIT_BITS must be a whole number from 8 to 32, got '${KORVU_SRM_LIMIT_BITS}'")
endif()
