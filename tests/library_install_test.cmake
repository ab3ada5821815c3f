# SPDX-License-Identifier: MIT
# Installs the build into a DESTDIR (installed.cmake), builds the example of examples/ against
# that installation once through pkg-config and once through find_package(velmar), and runs each
# build on a module, a file that is no module and a missing file: the songs must be those of the
# installed `velmar`, the lines must give the module's pattern and instrument counts and the
# command line's messages. The libraries are those BUILD_SHARED_LIBS chose (SHARED, STATIC):
# velmar::velmar, and velmar::velmar_static with the static one; with both, the .a is then
# removed, as a distribution may, and find_package must still give velmar::velmar.
#
# The installed shared library exports the functions of the header and nothing else, those of 1.0
# at the symbol version VELMAR_1 and those added in 1.1 at VELMAR_1.1, under the soname
# libvelmar.so.1; the CMake package takes a request for 1.0 and for 1.1 and refuses one for 2;
# the installed program still depends on no shared library.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DCC=... -DNM=... -DOBJDUMP=...
#         -DPREFIX=... -DBINDIR=... -DLIBDIR=... -DINCLUDEDIR=... -DLIBDIR_ABSOLUTE=ON|OFF
#         -DSHARED=ON|OFF -DSTATIC=ON|OFF [-DFLAGS=...] [-DSTATIC_PROGRAM=ON]
#         -P library_install_test.cmake
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
include("${CMAKE_CURRENT_LIST_DIR}/installed.cmake")
set(lib "${root}${LIBDIR}")
set(expected "${root}${INCLUDEDIR}/velmar/velmar.h" "${lib}/pkgconfig/velmar.pc"
             "${lib}/cmake/velmar/velmar-config.cmake")
if(SHARED)
  list(APPEND expected "${lib}/libvelmar.so")
elseif(EXISTS "${lib}/libvelmar.so")
  message(FATAL_ERROR "BUILD_SHARED_LIBS=OFF, and the shared library is installed")
endif()
if(STATIC)
  list(APPEND expected "${lib}/libvelmar.a")
elseif(EXISTS "${lib}/libvelmar.a")
  message(FATAL_ERROR "BUILD_SHARED_LIBS=ON, and the static library is installed")
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The exports: the functions the header declares, each at the symbol version of the minor
# version that added it (a caller built against 1.1 then fails to load a 1.0 library by name,
# rather than at its first call), and nothing else; the soname of that ABI.
set(since_1_1 velmar_convert_memory_with)
if(SHARED)
  file(STRINGS "${root}${INCLUDEDIR}/velmar/velmar.h" declarations REGEX "^VELMAR_API ")
  set(documented "")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "(velmar_[a-z_]+)\\(" _ "${declaration}")
    if(CMAKE_MATCH_1 IN_LIST since_1_1)
      list(APPEND documented "${CMAKE_MATCH_1}@@VELMAR_1.1")
    else()
      list(APPEND documented "${CMAKE_MATCH_1}@@VELMAR_1")
    endif()
  endforeach()
  list(APPEND documented VELMAR_1 VELMAR_1.1)
  list(SORT documented)
  execute_process(COMMAND "${NM}" -D --defined-only "${lib}/libvelmar.so"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" symbols "${symbols}")
  string(REGEX REPLACE "\n$" "" symbols "${symbols}")
  string(REPLACE "\n" ";" symbols "${symbols}")
  list(SORT symbols)
  list(LENGTH declarations declared)
  if(NOT status EQUAL 0 OR declared LESS 9 OR NOT symbols STREQUAL documented)
    message(FATAL_ERROR "libvelmar.so exports\n  ${symbols}\nand the header declares\n  ${documented}")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${lib}/libvelmar.so" OUTPUT_VARIABLE library)
  if(NOT library MATCHES "SONAME +libvelmar\\.so\\.1\n")
    message(FATAL_ERROR "libvelmar.so has not the soname libvelmar.so.1:\n${library}")
  endif()
endif()
if(STATIC_PROGRAM)
  execute_process(COMMAND "${OBJDUMP}" -p "${root}${BINDIR}/velmar" OUTPUT_VARIABLE program)
  if(program MATCHES "NEEDED")
    message(FATAL_ERROR "the installed velmar needs shared libraries:\n${program}")
  endif()
endif()

# The reference: the installed program on the same module.
set(work "${SCRATCH}/work")
file(MAKE_DIRECTORY "${work}/reference")
file(COPY "${SOURCE_DIR}/demo/mph.xm" DESTINATION "${work}/reference")
execute_process(COMMAND "${root}${BINDIR}/velmar" "${work}/reference/mph.xm"
                OUTPUT_VARIABLE transcript RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "velmar on the demo module: ${status}\n${transcript}")
endif()
string(REGEX MATCH "\nPatterns: +([0-9]+)" _ "${transcript}")
set(patterns "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nInstruments: +([0-9]+)" _ "${transcript}")
set(instruments "${CMAKE_MATCH_1}")
file(SHA256 "${work}/reference/mph.ntk" reference_song)

# run_example(NAME PROGRAM): the example on the three files, in a folder of its own.
function(run_example name program)
  set(dir "${work}/${name}")
  file(MAKE_DIRECTORY "${dir}")
  file(COPY "${SOURCE_DIR}/demo/mph.xm" DESTINATION "${dir}")
  file(WRITE "${dir}/notes.xm" "not a module, only text that is long enough to be read as one\n")
  execute_process(COMMAND "${program}" "${dir}/mph.xm" "${dir}/notes.xm" "${dir}/missing.xm"
                  OUTPUT_VARIABLE lines RESULT_VARIABLE status)
  set(expected
    "${dir}/mph.xm: ${patterns} patterns, ${instruments} instruments, 0 warnings: converted\n"
    "${dir}/notes.xm: 0 patterns, 0 instruments: failed: Sourcefile is not an XM-file!\n"
    "${dir}/missing.xm: 0 patterns, 0 instruments: failed: Couldn't open the sourcefile.\n")
  string(JOIN "" expected ${expected})
  if(NOT status EQUAL 1 OR NOT lines STREQUAL expected)
    message(FATAL_ERROR "${name}: status ${status}, printed\n${lines}expected\n${expected}")
  endif()
  file(SHA256 "${dir}/mph.ntk" song)
  if(NOT song STREQUAL reference_song)
    message(FATAL_ERROR "${name}: the song differs from the one velmar writes")
  endif()
  if(EXISTS "${dir}/notes.ntk" OR EXISTS "${dir}/missing.ntk")
    message(FATAL_ERROR "${name}: a failed conversion left a song")
  endif()
endfunction()

# Through pkg-config, as the README shows it. A library folder given absolute is written into
# velmar.pc as it is: the staged file is read as a sysroot then, as cross builds read theirs.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(sysroot "")
if(LIBDIR_ABSOLUTE)
  set(sysroot "PKG_CONFIG_SYSROOT_DIR=${root}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${lib}/pkgconfig" ${sysroot}
                        "${PKG_CONFIG}" --cflags --libs velmar
                OUTPUT_VARIABLE flags RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config velmar: ${status}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
foreach(flag IN LISTS flags)
  if(flag MATCHES "^-[IL](.*)")
    string(FIND "${CMAKE_MATCH_1}/" "${root}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "pkg-config velmar gives ${flag}, outside the installation in ${root}")
    endif()
  endif()
endforeach()
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND "${CC}" -std=c99 -Wall -Wextra -Wpedantic -Werror ${extra}
                        "${SOURCE_DIR}/examples/convert_all.c" ${flags}
                        "-Wl,-rpath,${lib}" -o "${SCRATCH}/convert_all_pc"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example does not build through pkg-config (${flags}):\n${errors}")
endif()
run_example(pkg-config "${SCRATCH}/convert_all_pc")

# The CMake package's folders, relative to the prefix where the library folder lies in it: found
# from where it lies then, also in the DESTDIR. One outside the prefix names the machine's own
# folders, and cannot be built against before it is installed there.
string(FIND "${LIBDIR}/" "${PREFIX}/" at)
if(NOT at EQUAL 0)
  message(NOTICE "${LIBDIR} is outside the prefix ${PREFIX}: the CMake package is not built against")
  return()
endif()

# example_build(NAME STATIC_TOO): the example's own CMake project through find_package(velmar)
# in a folder of its own; its convert_all_static is there when STATIC_TOO is.
function(example_build name static_too)
  set(build "${SCRATCH}/${name}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples" -B "${build}"
                          "-Dvelmar_DIR=${lib}/cmake/velmar" "-DCMAKE_C_COMPILER=${CC}"
                          "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror ${FLAGS}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: the example does not build through find_package:\n${output}")
  endif()
  run_example(${name} "${build}/convert_all")
  if(static_too)
    run_example(${name}-static "${build}/convert_all_static")
  elseif(EXISTS "${build}/convert_all_static")
    message(FATAL_ERROR "${name}: velmar::velmar_static was found without libvelmar.a")
  endif()
endfunction()
example_build(find_package ${STATIC})
# A distribution that removes the .a (Arch by default, Fedora by its policy) keeps the package
# usable: velmar::velmar alone.
if(SHARED AND STATIC)
  file(REMOVE "${lib}/libvelmar.a")
  example_build(find_package-without-a OFF)
endif()

# The package keeps its major version: 1.0 and 1.1 are found, 2 is not.
foreach(wanted 1.0 1.1 2)
  set(probe "${SCRATCH}/find-${wanted}")
  file(MAKE_DIRECTORY "${probe}")
  file(WRITE "${probe}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(find LANGUAGES NONE)\n"
       "find_package(velmar ${wanted} REQUIRED)\nmessage(STATUS \"found velmar \${velmar_VERSION}\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${probe}" -B "${probe}/build"
                          "-Dvelmar_DIR=${lib}/cmake/velmar"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(wanted MATCHES "^1\\." AND NOT (status EQUAL 0 AND output MATCHES "found velmar 1\\.1\\."))
    message(FATAL_ERROR "find_package(velmar ${wanted}) failed:\n${output}")
  elseif(wanted STREQUAL "2" AND status EQUAL 0)
    message(FATAL_ERROR "find_package(velmar 2) found the 1.x package:\n${output}")
  endif()
endforeach()
