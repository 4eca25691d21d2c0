# Reuse of compiled objects between builds in one build folder.
#
# pip builds every install in a new isolated environment. scikit-build-core
# then clears the build folder's CMake state, objects included, and pybind11's
# headers lie in a new folder each time, so that every install would compile
# the whole engine again. Two things let a build of unchanged sources copy its
# objects instead:
# - the modules compile against a copy of pybind11's headers in the build
#   folder, rewritten only where a header's content changed, so that command
#   lines and preprocessed sources stay the same from build to build;
# - cmake/object_cache.py, the C++ compiler launcher, keeps every object in
#   <build folder>/object-cache (which scikit-build-core leaves alone) under a
#   key of the compiler, the command line and the preprocessed source; any
#   change there compiles afresh.
# -DKORVU_OBJECT_CACHE=OFF, or a launcher of the caller's own (ccache, say),
# leaves the launcher out. Included after find_package(Python) and
# find_package(pybind11), before the targets.
option(KORVU_OBJECT_CACHE "Keep compiled objects by content in the build folder for later builds" ON)
if(CMAKE_VERSION VERSION_LESS 3.21)
  return()
endif()

get_target_property(pybind11_include_dirs pybind11::pybind11_headers INTERFACE_INCLUDE_DIRECTORIES)
set(pybind11_copy "${CMAKE_BINARY_DIR}/pybind11-include")
set(copied "")
foreach(dir IN LISTS pybind11_include_dirs)
  file(GLOB_RECURSE headers RELATIVE "${dir}" "${dir}/*")
  foreach(header IN LISTS headers)
    get_filename_component(folder "${pybind11_copy}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${dir}/${header}" "${pybind11_copy}/${header}" ONLY_IF_DIFFERENT)
    list(APPEND copied "${pybind11_copy}/${header}")
  endforeach()
endforeach()
file(GLOB_RECURSE present "${pybind11_copy}/*")
foreach(file IN LISTS present)
  if(NOT file IN_LIST copied)
    file(REMOVE "${file}")
  endif()
endforeach()
set_target_properties(pybind11::pybind11_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${pybind11_copy}")

if(NOT KORVU_OBJECT_CACHE OR DEFINED CMAKE_CXX_COMPILER_LAUNCHER OR DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  return()
endif()
# The compiler's identity: its name and version, and the content of its
# driver and, for GCC, of the programs the driver runs.
set(fingerprint "${CMAKE_CXX_COMPILER_ID}-${CMAKE_CXX_COMPILER_VERSION}")
set(programs "${CMAKE_CXX_COMPILER}")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(name cc1plus as)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-prog-name=${name}
                    OUTPUT_VARIABLE program OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(status EQUAL 0 AND NOT IS_ABSOLUTE "${program}")
      find_program(program_path "${program}" NO_CACHE)
      set(program "${program_path}")
      unset(program_path)
    endif()
    if(status EQUAL 0 AND EXISTS "${program}")
      list(APPEND programs "${program}")
    endif()
  endforeach()
endif()
foreach(program IN LISTS programs)
  file(REAL_PATH "${program}" resolved)
  file(SHA256 "${resolved}" digest)
  string(APPEND fingerprint "-${digest}")
endforeach()
string(SHA256 fingerprint "${fingerprint}")
set(CMAKE_CXX_COMPILER_LAUNCHER "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/object_cache.py"
    "${CMAKE_BINARY_DIR}/object-cache" "${fingerprint}" --)
