# SPDX-License-Identifier: MIT
# Installs the build into a DESTDIR (installed.cmake) and renders the manual page there with
# man -l: the binary and the page must be where the build's folders put them, the page must
# render without a warning, hold its sections and name the version the program answers with.
#
#   cmake -DBUILD_DIR=... -DSCRATCH=... -DBINDIR=... -DMANDIR=... -DLIBDIR=... -DINCLUDEDIR=...
#         -P install_test.cmake
include("${CMAKE_CURRENT_LIST_DIR}/installed.cmake")
set(program "${root}${BINDIR}/velmar")
set(manual "${root}${MANDIR}/man1/velmar.1")
foreach(file "${program}" "${manual}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

execute_process(COMMAND "${program}" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE status)
string(STRIP "${version}" version)
if(NOT status EQUAL 0 OR NOT version MATCHES "^Velmar v[0-9]")
  message(FATAL_ERROR "installed velmar --version: ${status} '${version}'")
endif()

# The page rendered needs man-db: without it the test says so and skips (with CI=true it fails).
find_program(MAN man)
if(NOT MAN)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "FAIL (CI): man is not installed (Debian package man-db)")
  endif()
  message(NOTICE "SKIP: man is not installed (Debian package man-db)")
  return()
endif()
# render(FILE SECTION...): the page FILE as man -l renders it, into `page`; it must render
# without a warning and hold each SECTION.
function(render file)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env MANWIDTH=80 MAN_KEEP_FORMATTING= LC_ALL=C.UTF-8
                          "${MAN}" --warnings -l "${file}"
                  OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l ${file}: status ${status}, warnings:\n${warnings}")
  endif()
  foreach(section IN LISTS ARGN)
    if(NOT page MATCHES "\n${section}\n")
      message(FATAL_ERROR "${file} has no section ${section}:\n${page}")
    endif()
  endforeach()
  set(page "${page}" PARENT_SCOPE)
endfunction()
render("${manual}" NAME SYNOPSIS DESCRIPTION OPTIONS MESSAGES "EXIT STATUS" FILES)
foreach(text "--help" "--version" "--report" "--report-json" "Sourcefile has no XM Extension!" "${version}")
  string(FIND "${page}" "${text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the manual page does not mention '${text}':\n${page}")
  endif()
endforeach()

# libvelmar(3), beside the header: rendered without a warning, with its sections, naming every
# function of the header and the library's version.
set(library_manual "${root}${MANDIR}/man3/libvelmar.3")
if(NOT EXISTS "${library_manual}")
  message(FATAL_ERROR "not installed: ${library_manual}")
endif()
render("${library_manual}" NAME SYNOPSIS DESCRIPTION "RETURN VALUE" VERSIONS EXAMPLES)
file(STRINGS "${root}${INCLUDEDIR}/velmar/velmar.h" declarations REGEX "^VELMAR_API ")
file(STRINGS "${root}${INCLUDEDIR}/velmar/velmar.h" library_version
     REGEX "^#define VELMAR_VERSION_STRING ")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" library_version "${library_version}")
set(named "should_stop" "libvelmar ${library_version}")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "(velmar_[a-z_]+)\\(" _ "${declaration}")
  list(APPEND named "${CMAKE_MATCH_1}(")
endforeach()
foreach(text IN LISTS named)
  string(FIND "${page}" "${text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "libvelmar(3) does not mention '${text}':\n${page}")
  endif()
endforeach()
