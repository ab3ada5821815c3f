#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The cases of the Python package's test (python_package_test.py runs them in its venv).

Its ctypes structs and numbers against the header, as the C compiler lays them out; its
conversions against the `velmar` program; its failures as velmar.Error with the library's kind,
message and errno; the probe; the report; and a cancel from another thread at half of a 100 MB
module, which ends the run before its next buffer and leaves nothing behind.

    python_package_cases.py SOURCE_DIR VELMAR CC SCRATCH
"""
import ctypes
import errno
import json
import os
import shutil
import struct
import subprocess
import sys
import threading

import velmar

source, velmar_program, cc, scratch = sys.argv[1:5]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def raises(call):
    """The velmar.Error that `call` raises, or None."""
    try:
        call()
    except velmar.Error as error:
        return error
    return None


# ---- each struct and number against the header ----
# A C program made from the package's own fields prints what the compiler makes of them.
numbers = {name: value for name, value in vars(velmar).items()
           if name.isupper() and isinstance(value, int)}
public = {name: ("VELMAR_FATAL_" + name if name in ("NOT_XM", "TOO_MANY_TRACKS", "TOO_MANY_PATTERNS",
                                                    "UNKNOWN_FLAGS", "CALLBACK", "CANCELLED",
                                                    "PROBE_NEEDS_MORE")
                 else "VELMAR_" + name) for name in numbers}
lines = ["#include <stddef.h>", "#include <stdio.h>", "#include <velmar/velmar.h>",
         "int main(void) {"]
for c_name, py_struct in velmar.STRUCTS.items():
    lines.append('printf("sizeof %s %%zu\\n", sizeof(%s));' % (c_name, c_name))
    for field, _ in py_struct._fields_:
        lines.append('printf("%s %s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s *)0)->%s));'
                     % (c_name, field, c_name, field, c_name, field))
for name, c_name in public.items():
    lines.append("#ifdef %s" % c_name if name == "SPLIT_SAMPLES" else "")
    lines.append('printf("number %s %%d\\n", (int)%s);' % (name, c_name))
    lines.append("#endif" if name == "SPLIT_SAMPLES" else "")
lines.append("return 0; }")
layout_c = os.path.join(scratch, "layout.c")
with open(layout_c, "w") as f:
    f.write("\n".join(lines) + "\n")
layout = os.path.join(scratch, "layout")
subprocess.run([cc, "-std=c99", "-I", os.path.join(source, "include"), layout_c, "-o", layout],
               check=True)
seen = subprocess.run([layout], capture_output=True, text=True, check=True).stdout.split("\n")
for line in filter(None, seen):
    words = line.split()
    if words[0] == "number":
        check(numbers[words[1]] == int(words[2]), "%s is %s in the header" % (words[1], words[2]))
        continue
    if words[0] == "sizeof":
        py_struct = velmar.STRUCTS[words[1]]
        check(ctypes.sizeof(py_struct) == int(words[2]),
              "%s: %d bytes, the header's %s" % (words[1], ctypes.sizeof(py_struct), words[2]))
        continue
    py_struct = velmar.STRUCTS[words[0]]
    member = getattr(py_struct, words[1])
    check((member.offset, member.size) == (int(words[2]), int(words[3])),
          "%s.%s at %d (%d bytes), the header's at %s (%s)"
          % (words[0], words[1], member.offset, member.size, words[2], words[3]))
print("layout checked:", len(seen) - 1, "members and numbers")

# ---- conversions, as the program converts ----
demo = os.path.join(source, "demo", "mph.xm")
module = open(demo, "rb").read()
shutil.copy(demo, os.path.join(scratch, "mph.xm"))
subprocess.run([velmar_program, "--report-json", os.path.join(scratch, "cli.json"),
                "--kept-xm", os.path.join(scratch, "cli.xm"),
                os.path.join(scratch, "mph.xm"), os.path.join(scratch, "cli.ntk")],
               check=True, capture_output=True)
cli_song = open(os.path.join(scratch, "cli.ntk"), "rb").read()
check(velmar.convert_memory(module) == cli_song, "convert_memory gives the program's song")
check(velmar.convert_memory(bytearray(module)) == cli_song, "a bytearray converts too")

song = velmar.convert_file(os.path.join(scratch, "mph.xm"),
                           report_json=os.path.join(scratch, "lib.json"),
                           kept_xm=os.path.join(scratch, "lib.xm"))
check(open(os.path.join(scratch, "lib.xm"), "rb").read() ==
      open(os.path.join(scratch, "cli.xm"), "rb").read(), "convert_file writes the kept module")
check(song == os.path.join(scratch, "mph.ntk"), "convert_file returns the derived song's path")
check(open(song, "rb").read() == cli_song, "convert_file writes the program's song")
cli_json = json.load(open(os.path.join(scratch, "cli.json")))
lib_json = json.load(open(os.path.join(scratch, "lib.json")))
check(lib_json["findings"] == cli_json["findings"], "the report file holds the program's findings")
check(velmar.report(module)["findings"] == cli_json["findings"],
      "report() gives the program's findings")

# ---- failures as velmar.Error ----
error = raises(lambda: velmar.convert_memory(b"not a module" * 40))
check(error is not None and error.kind == velmar.NOT_XM and
      error.message == "Sourcefile is not an XM-file!" and error.errno == 0,
      "no module: Error(NOT_XM) with its message")
error = raises(lambda: velmar.convert_file(os.path.join(scratch, "missing.xm")))
check(error is not None and error.kind == 5 and error.errno == errno.ENOENT,
      "a missing module: Error(OPEN_SOURCE) with errno ENOENT")
error = raises(lambda: velmar.convert_file(scratch, os.path.join(scratch, "folder.ntk")))
check(error is not None and error.errno == errno.EISDIR, "a folder as the module: EISDIR")
error = raises(lambda: velmar.convert_memory(module, split_samples=True))
check(error is None or error.kind == velmar.UNKNOWN_FLAGS,
      "split_samples converts, or is refused by a library that does not know it")
wide = bytearray(module)
struct.pack_into("<H", wide, 68, 24)  # 24 channels
refused = velmar.report(bytes(wide))
check("refused" in refused, "report() of a module refused for its tracks gives its figures")
struct.pack_into("<H", wide, 70, 145)  # and 145 patterns
error = raises(lambda: velmar.convert_memory(bytes(wide)))
check(error is not None and error.kind == velmar.TOO_MANY_TRACKS and
      [(limit["kind"], limit["count"], limit["limit"]) for limit in error.limits] ==
      [(velmar.TOO_MANY_TRACKS, 24, 16), (velmar.TOO_MANY_PATTERNS, 145, 128)],
      "a refusal past both limits names both in Error.limits, the tracks first")
check(raises(lambda: velmar.convert_memory(b"not a module" * 40)).limits == [],
      "no limits for another failure")
check(raises(lambda: velmar.report(b"x" * 400)).kind == velmar.NOT_XM,
      "report() of no module raises")

# ---- the probe ----
info = velmar.probe(module[:336])
check(info["kind"] == 0 and info["channel_count"] == struct.unpack_from("<H", module, 68)[0],
      "the probe reads the header")
short = velmar.probe(module[:60])
check(short["kind"] == velmar.PROBE_NEEDS_MORE and short["title"] == info["title"] and
      short["tracker"] == info["tracker"], "60 bytes give the title and tracker, and ask for more")
check(raises(lambda: velmar.probe(b"x" * 336)).kind == velmar.NOT_XM, "the probe of no module raises")


# ---- cancelling ----
def large_module():
    """100 MB: one empty pattern, four instruments of 25 MB of 8-bit data each."""
    header = b"Extended Module: " + b"Large".ljust(20, b" ") + b"\x1a" + b"test".ljust(20, b" ")
    header += struct.pack("<HIHHHHHHHH", 0x0104, 276, 1, 0, 4, 1, 4, 1, 6, 125) + bytes(256)
    pattern = struct.pack("<IBHH", 9, 0, 64, 0)
    instruments = b""
    for i in range(4):
        instruments += struct.pack("<I", 263) + ("part %d" % i).encode().ljust(22, b"\0")
        instruments += struct.pack("<BH", 0, 1) + struct.pack("<I", 40) + bytes(230)
        instruments += struct.pack("<IIIBbBBbB", 25_000_000, 0, 0, 64, 0, 0, 128, 0, 0)
        instruments += bytes(22) + bytes([i]) * 25_000_000
    return header + pattern + instruments


large = large_module()
with open(os.path.join(scratch, "large.xm"), "wb") as f:
    f.write(large)
with open(os.path.join(scratch, "large.ntk"), "wb") as f:
    f.write(b"old song")


def cancelled_at_half(convert):
    """Runs `convert(cancel, progress)` with a host thread that sets `cancel` once the run takes
    up its third instrument of four; the steps seen after it and the Error raised."""
    cancel, halfway = threading.Event(), threading.Event()
    steps = []

    def progress(stage, index, count):
        steps.append((stage, index))
        if (stage, index) == ("instruments", 2):
            halfway.set()
            cancel.wait(10)  # until the host's thread has set it

    host = threading.Thread(target=lambda: (halfway.wait(10), cancel.set()))
    host.start()
    error = raises(lambda: convert(cancel, progress))
    host.join()
    return steps[steps.index(("instruments", 2)) + 1:], error


after, error = cancelled_at_half(
    lambda cancel, progress: velmar.convert_file(os.path.join(scratch, "large.xm"), cancel=cancel,
                                                 progress=progress))
check(error is not None and error.kind == velmar.CANCELLED and error.message == "cancelled",
      "a cancel ends convert_file with Error(CANCELLED)")
check(after == [], "no step after the cancel")
check(open(os.path.join(scratch, "large.ntk"), "rb").read() == b"old song",
      "the existing song is untouched")
check(not any(name.startswith(".velmar-") for name in os.listdir(scratch)), "no temporary file")
after, error = cancelled_at_half(
    lambda cancel, progress: velmar.convert_memory(large, cancel=cancel, progress=progress))
check(error is not None and error.kind == velmar.CANCELLED and after == [],
      "a cancel ends convert_memory the same way")


# An exception of the progress callback stops the run and is raised from the call.
def fails(stage, index, count):
    raise KeyError("from progress")


try:
    velmar.convert_memory(module, progress=fails)
    check(False, "the progress callback's exception is raised")
except KeyError:
    pass

print("velmar", velmar.version(), "from", velmar.library._name)
if failures:
    print(len(failures), "failed")
    sys.exit(1)
print("all passed")
