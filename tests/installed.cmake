# SPDX-License-Identifier: MIT
# The installation of the install tests (included by them): `cmake --install` of the build into
# a DESTDIR under SCRATCH, as a distribution's packaging stages it, with the folders that the
# build was configured with (the full CMAKE_INSTALL_* paths, given as BINDIR, MANDIR, LIBDIR and
# INCLUDEDIR), whatever they are: relative (lib), multiarch (lib/x86_64-linux-gnu) or absolute
# (/usr/lib64). Every file installed must lie in the DESTDIR, and the build machine's own folders
# (BINDIR, LIBDIR, INCLUDEDIR themselves) must be as they were: a test writes nowhere outside its
# build tree.
#
# Sets `root` (the DESTDIR) and `installed` (the files that cmake --install wrote).
set(root "${SCRATCH}/root")
file(REMOVE_RECURSE "${SCRATCH}")
set(own_files "${BINDIR}/velmar" "${LIBDIR}/*velmar*" "${LIBDIR}/pkgconfig/velmar.pc"
    "${LIBDIR}/cmake/velmar" "${INCLUDEDIR}/velmar")
file(GLOB before LIST_DIRECTORIES true ${own_files})
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${root}"
                        "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}\n${output}")
endif()
# The manifest names the files as the installed system will hold them.
file(STRINGS "${BUILD_DIR}/install_manifest.txt" installed)
foreach(file IN LISTS installed)
  if(NOT EXISTS "${root}${file}" AND NOT IS_SYMLINK "${root}${file}")
    message(FATAL_ERROR "cmake --install put ${file} elsewhere than in its DESTDIR ${root}")
  endif()
endforeach()
file(GLOB after LIST_DIRECTORIES true ${own_files})
if(NOT before STREQUAL after)
  message(FATAL_ERROR "the install changed this machine's own folders: before\n  ${before}\nafter\n  ${after}")
endif()
