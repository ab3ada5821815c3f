# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix, builds the example of examples/ against that
# installation once through pkg-config and once through find_package(velmar) (the shared and the
# static library), and runs each build on a module, a file that is no module and a missing file:
# the songs must be those of the installed `velmar`, the lines must give the module's pattern and
# instrument counts and the command line's messages.
#
# The installed shared library exports the functions of the header and nothing else, each at the
# symbol version VELMAR_1, under the soname libvelmar.so.1; the CMake package takes a request for
# 1.0 and refuses one for 2; the installed program still depends on no shared library.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DCC=... -DNM=... -DOBJDUMP=...
#         [-DFLAGS=...] [-DSTATIC_PROGRAM=ON] -P library_install_test.cmake
file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed include/velmar/velmar.h lib/libvelmar.a lib/libvelmar.so lib/pkgconfig/velmar.pc
                  lib/cmake/velmar/velmar-config.cmake)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

# The exports: the functions the header declares, each at the symbol version VELMAR_1 of the
# ABI, and nothing else; the soname of that ABI.
file(STRINGS "${prefix}/include/velmar/velmar.h" declarations REGEX "^VELMAR_API ")
set(documented "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "(velmar_[a-z_]+)\\(" _ "${declaration}")
  list(APPEND documented "${CMAKE_MATCH_1}@@VELMAR_1")
endforeach()
list(APPEND documented VELMAR_1)
list(SORT documented)
execute_process(COMMAND "${NM}" -D --defined-only "${prefix}/lib/libvelmar.so"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" symbols "${symbols}")
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
list(SORT symbols)
list(LENGTH declarations declared)
if(NOT status EQUAL 0 OR declared LESS 9 OR NOT symbols STREQUAL documented)
  message(FATAL_ERROR "libvelmar.so exports\n  ${symbols}\nand the header declares\n  ${documented}")
endif()
execute_process(COMMAND "${OBJDUMP}" -p "${prefix}/lib/libvelmar.so" OUTPUT_VARIABLE library)
if(NOT library MATCHES "SONAME +libvelmar\\.so\\.1\n")
  message(FATAL_ERROR "libvelmar.so has not the soname libvelmar.so.1:\n${library}")
endif()
if(STATIC_PROGRAM)
  execute_process(COMMAND "${OBJDUMP}" -p "${prefix}/bin/velmar" OUTPUT_VARIABLE program)
  if(program MATCHES "NEEDED")
    message(FATAL_ERROR "the installed velmar needs shared libraries:\n${program}")
  endif()
endif()

# The reference: the installed program on the same module.
set(work "${SCRATCH}/work")
file(MAKE_DIRECTORY "${work}/reference")
file(COPY "${SOURCE_DIR}/demo/mph.xm" DESTINATION "${work}/reference")
execute_process(COMMAND "${prefix}/bin/velmar" "${work}/reference/mph.xm"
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

# Through pkg-config, as the README shows it.
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig"
                        "${PKG_CONFIG}" --cflags --libs velmar
                OUTPUT_VARIABLE flags RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config velmar: ${status}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND "${CC}" -std=c99 -Wall -Wextra -Wpedantic -Werror ${extra}
                        "${SOURCE_DIR}/examples/convert_all.c" ${flags}
                        "-Wl,-rpath,${prefix}/lib" -o "${SCRATCH}/convert_all_pc"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example does not build through pkg-config (${flags}):\n${errors}")
endif()
run_example(pkg-config "${SCRATCH}/convert_all_pc")

# Through find_package(velmar), with the example's own CMake project.
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples" -B "${SCRATCH}/example"
                        "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${CC}"
                        "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror ${FLAGS}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${SCRATCH}/example"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example does not build through find_package:\n${output}")
endif()
run_example(find_package "${SCRATCH}/example/convert_all")
run_example(find_package-static "${SCRATCH}/example/convert_all_static")

# The package keeps its major version: 1.0 is found, 2 is not.
foreach(wanted 1.0 2)
  set(probe "${SCRATCH}/find-${wanted}")
  file(MAKE_DIRECTORY "${probe}")
  file(WRITE "${probe}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(find LANGUAGES NONE)\n"
       "find_package(velmar ${wanted} REQUIRED)\nmessage(STATUS \"found velmar \${velmar_VERSION}\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${probe}" -B "${probe}/build"
                          "-DCMAKE_PREFIX_PATH=${prefix}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(wanted STREQUAL "1.0" AND NOT (status EQUAL 0 AND output MATCHES "found velmar 1\\."))
    message(FATAL_ERROR "find_package(velmar 1.0) failed:\n${output}")
  elseif(wanted STREQUAL "2" AND status EQUAL 0)
    message(FATAL_ERROR "find_package(velmar 2) found the 1.x package:\n${output}")
  endif()
endforeach()
