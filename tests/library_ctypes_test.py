#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""libvelmar from Python over ctypes, as a batch script uses it.

The example examples/convert_memory.py on a module, a file that is no module and a module whose
ping-pong loop is unrolled: its songs are those of the `velmar` program, its failure the
program's message. Then the stream form with Python callbacks that fail the way ctypes makes
them fail: a `write` that raises (ctypes then returns 0 to the library) and a `read` that ends
before the size it declared must both fail the run, never give a song.

    library_ctypes_test.py LIBRARY VELMAR EXAMPLE MODULE SCRATCH
"""
import ctypes
import os
import shutil
import subprocess
import sys

library_path, velmar, example, module_path, scratch = sys.argv[1:6]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
module = open(module_path, "rb").read()

# ---- the example, against the program ----
shutil.copy(module_path, os.path.join(scratch, "song.xm"))
with open(os.path.join(scratch, "notes.xm"), "w") as f:
    f.write("not a module, only text that is long enough to be read as one\n" * 8)
cli = subprocess.run([velmar, os.path.join(scratch, "song.xm"), os.path.join(scratch, "cli.ntk")],
                     capture_output=True)
check(cli.returncode == 0, "velmar converts the module")
env = dict(os.environ, VELMAR_LIBRARY=library_path)
run = subprocess.run([sys.executable, example, os.path.join(scratch, "song.xm"),
                      os.path.join(scratch, "notes.xm")], capture_output=True, text=True, env=env)
check(run.returncode == 1, f"the example's status, with one failure: {run.returncode} {run.stderr}")
song = open(os.path.join(scratch, "song.ntk"), "rb").read()
check(song == open(os.path.join(scratch, "cli.ntk"), "rb").read(), "the example's song is velmar's")
check(f"notes.xm: failed: Sourcefile is not an XM-file!\n" in run.stdout, f"its message: {run.stdout}")
check(not os.path.exists(os.path.join(scratch, "notes.ntk")), "no song for the failure")

# The example's own function, with a flag.
sys.path.insert(0, os.path.dirname(example))
os.environ["VELMAR_LIBRARY"] = library_path
import convert_memory  # noqa: E402

subprocess.run([velmar, "--unroll-pingpong", os.path.join(scratch, "song.xm"),
                os.path.join(scratch, "unrolled.ntk")], check=True, capture_output=True)
check(convert_memory.convert(module, convert_memory.VELMAR_UNROLL_PINGPONG) ==
      open(os.path.join(scratch, "unrolled.ntk"), "rb").read(), "VELMAR_UNROLL_PINGPONG")

# ---- the stream form, with callbacks that fail ----
lib = ctypes.CDLL(library_path)
READ = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte),
                        ctypes.c_size_t)
SKIP = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_uint64)
CREATE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)
WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte),
                         ctypes.c_size_t)
COMMIT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
REPORT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)


class Stream(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("context", ctypes.c_void_p), ("name", ctypes.c_char_p),
                ("song_name", ctypes.c_char_p), ("source_size", ctypes.c_uint64), ("read", READ),
                ("skip", SKIP), ("create", CREATE), ("write", WRITE), ("commit", COMMIT),
                ("report_json", REPORT), ("flags", ctypes.c_uint)]


lib.velmar_convert_stream.argtypes = [ctypes.POINTER(Stream), ctypes.c_void_p, ctypes.c_void_p]
lib.velmar_convert_stream.restype = ctypes.c_int
VELMAR_FATAL_READ_SOURCE, VELMAR_FATAL_WRITE_DESTINATION = 13, 11


def stream_run(declared, write):
    at = [0]
    written = bytearray()
    committed = []

    def read(_, buffer, capacity):
        n = min(capacity, len(module) - at[0])
        ctypes.memmove(buffer, module[at[0]:at[0] + n], n)
        at[0] += n
        return n

    def commit(_):
        committed.append(True)
        return 0

    callbacks = (READ(read), WRITE(lambda _, data, n: write(written, data, n)), COMMIT(commit))
    s = Stream(size=ctypes.sizeof(Stream), name=b"song.xm", source_size=declared,
               read=callbacks[0], write=callbacks[1], commit=callbacks[2])
    return lib.velmar_convert_stream(ctypes.byref(s), None, None), written, committed


def keep(written, data, n):
    written.extend(ctypes.string_at(data, n))
    return n


calls = [0]


def raises_on_second(written, data, n):
    calls[0] += 1
    if calls[0] == 2:
        raise IOError("disk gone")
    return keep(written, data, n)


kind, written, committed = stream_run(len(module), keep)
check(kind == 0 and bytes(written) == song and committed, "a stream that keeps every byte")
kind, written, committed = stream_run(len(module), raises_on_second)
check(kind == VELMAR_FATAL_WRITE_DESTINATION and not committed, f"a write that raises: {kind}")
kind, written, committed = stream_run(len(module) + 100, keep)
check(kind == VELMAR_FATAL_READ_SOURCE and not committed, f"a read short of its size: {kind}")

print("ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
