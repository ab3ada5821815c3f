#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Converts XM modules into NTK songs in memory through libvelmar, with ctypes: no build step.

    python3 convert_memory.py song.xm [other.xm ...]

Each song is written beside its module (song.xm gives song.ntk), and one line per module says
how it went. The library is found as the system finds libvelmar.so.1, or at the path given in
the environment variable VELMAR_LIBRARY.
"""
import ctypes
import os
import sys

library = ctypes.CDLL(os.environ.get("VELMAR_LIBRARY", "libvelmar.so.1"))

# int velmar_convert_memory(const void *xm, size_t xm_size, unsigned flags, void **ntk,
#                           size_t *ntk_size, velmar_event_fn on_event, void *context)
library.velmar_convert_memory.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p),
    ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p, ctypes.c_void_p]
library.velmar_convert_memory.restype = ctypes.c_int
library.velmar_free.argtypes = [ctypes.c_void_p]
library.velmar_fatal_message.argtypes = [ctypes.c_int]
library.velmar_fatal_message.restype = ctypes.c_char_p
library.velmar_version.restype = ctypes.c_char_p

VELMAR_UNROLL_PINGPONG = 1 << 1


def convert(module: bytes, flags: int = 0) -> bytes:
    """The NTK song of the XM module's bytes; a failure raises ValueError with its message."""
    song = ctypes.c_void_p()
    size = ctypes.c_size_t()
    kind = library.velmar_convert_memory(module, len(module), flags, ctypes.byref(song),
                                         ctypes.byref(size), None, None)
    if kind != 0:
        raise ValueError(library.velmar_fatal_message(kind).decode())
    try:
        return ctypes.string_at(song, size.value)
    finally:
        library.velmar_free(song)


def main(paths):
    failed = False
    for path in paths:
        with open(path, "rb") as f:
            module = f.read()
        try:
            song = convert(module)
        except ValueError as failure:
            print(f"{path}: failed: {failure}")
            failed = True
            continue
        stem, ending = os.path.splitext(path)
        with open((stem if ending.lower() == ".xm" else path) + ".ntk", "wb") as f:
            f.write(song)
        print(f"{path}: {len(song)} bytes of song")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} SONG.xm...  (libvelmar {library.velmar_version().decode()})")
    sys.exit(main(sys.argv[1:]))
