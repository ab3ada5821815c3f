# SPDX-License-Identifier: MIT
"""XM modules into NTK songs, through libvelmar (ctypes).

    import velmar
    song = velmar.convert_memory(open("song.xm", "rb").read())
    velmar.convert_file("song.xm")                        # song.ntk beside it
    info = velmar.probe(head)                             # {"title": ..., "channel_count": ...}
    findings = velmar.report(module_bytes)                # the JSON of --report-json, as a dict

A failure raises velmar.Error, with the library's .kind (a velmar_fatal number), .message (its
one line), .errno (of a failure of the system, else 0) and .limits (for a module refused for its
tracks or patterns, every limit it passes, else empty). Every conversion takes `cancel`, a
threading.Event (or anything with is_set()): once it is set, the run ends with kind CANCELLED
before its next pattern, instrument or buffer of the module, leaving no song behind; and
`progress`, called as progress(stage, index, count) for each pattern ("patterns") and instrument
("instruments") taken up.

The library is the one named by the environment variable VELMAR_LIBRARY, else the one beside
this package (libvelmar.so.1, libvelmar.dll, libvelmar.1.dylib), else the system's.
"""
import ctypes
import ctypes.util
import json
import os
import sys

__all__ = ["Error", "convert_memory", "convert_file", "probe", "report", "version", "library"]

# ---- velmar.h: the numbers and the structs this module uses, each once ----

MARK_UTF8 = 1 << 0
UNROLL_PINGPONG = 1 << 1
COMMAND_LINE_NAMES = 1 << 2
SPLIT_SAMPLES = 1 << 3  # a library that does not know it refuses it (UNKNOWN_FLAGS)

NOT_XM = 6
TOO_MANY_TRACKS = 7
TOO_MANY_PATTERNS = 8
UNKNOWN_FLAGS = 19
CALLBACK = 20
CANCELLED = 21
PROBE_NEEDS_MORE = 22

EVENT_PROGRESS = 4
EVENT_END = 7
STAGE_PATTERNS = 1
STAGE_INSTRUMENTS = 2


class Module(ctypes.Structure):
    """velmar_module."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("song_title", ctypes.c_ubyte * 20),
        ("tracker_name", ctypes.c_ubyte * 20),
        ("version", ctypes.c_uint16),
        ("header_size", ctypes.c_uint32),
        ("song_length", ctypes.c_uint16),
        ("restart_position", ctypes.c_uint16),
        ("channel_count", ctypes.c_uint16),
        ("pattern_count", ctypes.c_uint16),
        ("instrument_count", ctypes.c_uint16),
        ("flags", ctypes.c_uint16),
        ("default_speed", ctypes.c_uint16),
        ("default_bpm", ctypes.c_uint16),
        ("order_table", ctypes.c_ubyte * 256),
        ("title", ctypes.c_char_p),
        ("tracker", ctypes.c_char_p),
    ]


class RefusedLimit(ctypes.Structure):
    """velmar_refused_limit: one limit a refused module passes (an array entry, without size)."""
    _fields_ = [
        ("kind", ctypes.c_int),
        ("count", ctypes.c_uint32),
        ("used", ctypes.c_uint32),
        ("limit", ctypes.c_uint32),
    ]


class Event(ctypes.Structure):
    """velmar_event (the members a caller reads only as far as its `size` goes)."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("kind", ctypes.c_int),
        ("text", ctypes.c_char_p),
        ("text_length", ctypes.c_size_t),
        ("source_name", ctypes.c_char_p),
        ("destination_name", ctypes.c_char_p),
        ("module", ctypes.POINTER(Module)),
        ("stage", ctypes.c_int),
        ("index", ctypes.c_uint),
        ("count", ctypes.c_uint),
        ("warning", ctypes.c_int),
        ("finding", ctypes.c_void_p),
        ("status", ctypes.c_int),
        ("fatal", ctypes.c_int),
        ("message", ctypes.c_char_p),
        ("system_error", ctypes.c_int),
        ("refused_count", ctypes.c_uint32),
        ("refused_used", ctypes.c_uint32),
        ("refused_limit", ctypes.c_uint32),
        ("refused_limit_count", ctypes.c_size_t),
        ("refused_limits", ctypes.POINTER(RefusedLimit)),
        ("windows_error", ctypes.c_uint32),
    ]


EventFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Event))
StopFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class Options(ctypes.Structure):
    """velmar_options."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("flags", ctypes.c_uint),
        ("report_json", ctypes.c_char_p),
        ("should_stop", StopFn),
        ("kept_xm", ctypes.c_char_p),
    ]


class ModuleInfo(ctypes.Structure):
    """velmar_module_info."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("title", ctypes.c_char * 61),
        ("tracker", ctypes.c_char * 61),
        ("version", ctypes.c_uint16),
        ("channel_count", ctypes.c_uint16),
        ("pattern_count", ctypes.c_uint16),
        ("instrument_count", ctypes.c_uint16),
    ]


# The structs by their names in velmar.h, for the test that holds them against the header.
STRUCTS = {"velmar_module": Module, "velmar_refused_limit": RefusedLimit, "velmar_event": Event,
           "velmar_options": Options, "velmar_module_info": ModuleInfo}

# ---- the library ----

_NAMES = {"win32": ["libvelmar.dll"], "darwin": ["libvelmar.1.dylib", "libvelmar.dylib"]}


def _load():
    given = os.environ.get("VELMAR_LIBRARY")
    if given:
        return ctypes.CDLL(given)
    names = _NAMES.get(sys.platform, ["libvelmar.so.1"])
    here = os.path.dirname(os.path.abspath(__file__))
    for name in names:
        beside = os.path.join(here, name)
        if os.path.exists(beside):
            return ctypes.CDLL(beside)
    found = ctypes.util.find_library("velmar")
    last_error = None
    for name in names + ([found] if found else []):
        try:
            return ctypes.CDLL(name)
        except OSError as error:
            last_error = error
    raise OSError("libvelmar not found (set VELMAR_LIBRARY to its path): %s" % last_error)


library = _load()
library.velmar_convert_memory_with.argtypes = [
    ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(Options), ctypes.POINTER(ctypes.c_void_p),
    ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p), EventFn, ctypes.c_void_p]
library.velmar_convert_memory_with.restype = ctypes.c_int
library.velmar_convert_file_with.argtypes = [
    ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(Options), EventFn, ctypes.c_void_p]
library.velmar_convert_file_with.restype = ctypes.c_int
library.velmar_probe.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ModuleInfo)]
library.velmar_probe.restype = ctypes.c_int
library.velmar_free.argtypes = [ctypes.c_void_p]
library.velmar_free.restype = None
library.velmar_fatal_message.argtypes = [ctypes.c_int]
library.velmar_fatal_message.restype = ctypes.c_char_p
library.velmar_version.restype = ctypes.c_char_p


def version():
    """The library's version, "1.1.0"."""
    return library.velmar_version().decode()


class Error(Exception):
    """A run that failed: .kind (velmar_fatal), .message (its line), .errno (0 unless a call of
    the system failed), .limits (a refusal for tracks or patterns: one dict a limit passed, that
    of .kind first, with "kind", "count", "used" and "limit"; else [])."""

    def __init__(self, kind, message=None, errno=0, limits=()):
        self.kind = kind
        self.message = message if message is not None else library.velmar_fatal_message(kind).decode()
        self.errno = errno
        self.limits = list(limits)
        super().__init__(self.message)


_STAGES = {STAGE_PATTERNS: "patterns", STAGE_INSTRUMENTS: "instruments"}


class _Run:
    """One call's callbacks: the END event's figures, progress, and cancel asked for. Python
    exceptions cannot cross the library: one raised by `progress` is kept and raised again once
    the call has returned (the run is stopped at its next question)."""

    def __init__(self, cancel, progress, flags):
        self.cancel, self.progress = cancel, progress
        self.kind, self.message, self.errno, self.limits = 0, "", 0, []
        self.raised = None
        self.on_event = EventFn(self._event)
        self.options = Options()
        self.options.size = ctypes.sizeof(Options)
        self.options.flags = flags
        self.options.should_stop = StopFn(self._should_stop)

    def _event(self, _context, event):
        e = event.contents
        if e.kind == EVENT_END:
            self.kind = e.fatal
            self.message = (e.message or b"").decode("utf-8", "replace")
            self.errno = e.system_error
            if e.size >= Event.refused_limits.offset + Event.refused_limits.size:
                self.limits = [{"kind": limit.kind, "count": limit.count, "used": limit.used,
                                "limit": limit.limit}
                               for limit in e.refused_limits[:e.refused_limit_count]]
        elif e.kind == EVENT_PROGRESS and self.progress is not None and self.raised is None:
            try:
                self.progress(_STAGES.get(e.stage, e.stage), e.index, e.count)
            except BaseException as error:  # noqa: B902 - handed back to the caller
                self.raised = error

    def _should_stop(self, _context):
        try:
            return 1 if self.raised is not None or (self.cancel is not None and
                                                    self.cancel.is_set()) else 0
        except BaseException as error:  # noqa: B902
            self.raised = error
            return 1

    def finish(self, kind):
        if self.raised is not None:
            raise self.raised
        if kind == -1:
            raise Error(-1)
        if kind != 0:
            raise Error(kind, self.message or None, self.errno, self.limits)


def _flags(unroll_pingpong, split_samples):
    return (UNROLL_PINGPONG if unroll_pingpong else 0) | (SPLIT_SAMPLES if split_samples else 0)


def _memory(data, flags, cancel, progress, want_report):
    data = bytes(data)
    run = _Run(cancel, progress, flags)
    song, size, json_text = ctypes.c_void_p(), ctypes.c_size_t(), ctypes.c_void_p()
    kind = library.velmar_convert_memory_with(
        data, len(data), ctypes.byref(run.options), ctypes.byref(song), ctypes.byref(size),
        ctypes.byref(json_text) if want_report else None, run.on_event, None)
    try:
        made = ctypes.string_at(song, size.value) if song.value else None
        reported = ctypes.string_at(json_text).decode() if json_text.value else None
    finally:
        library.velmar_free(song)
        library.velmar_free(json_text)
    return run, kind, made, reported


def convert_memory(data, unroll_pingpong=False, split_samples=False, cancel=None, progress=None):
    """The NTK song (bytes) of the XM module `data` (bytes-like)."""
    run, kind, song, _ = _memory(data, _flags(unroll_pingpong, split_samples), cancel, progress,
                                 False)
    run.finish(kind)
    return song


def report(data, unroll_pingpong=False, split_samples=False, cancel=None):
    """What the song of the XM module `data` does not hold: the JSON of `velmar --report-json`
    as a dict, also for a module refused for its tracks or patterns (its figures, under
    "refused"); any other failure raises Error."""
    run, kind, _, reported = _memory(data, _flags(unroll_pingpong, split_samples), cancel, None,
                                     True)
    if reported is not None:
        if run.raised is not None:
            raise run.raised
        return json.loads(reported)
    run.finish(kind)
    raise Error(kind)  # a success without a report cannot be


def _path(name):
    return None if name is None else os.fsencode(name) if os.name != "nt" else os.fspath(name).encode("utf-8")


def convert_file(src, dst=None, report_json=None, unroll_pingpong=False, split_samples=False,
                 cancel=None, progress=None, kept_xm=None):
    """Converts the module file `src` into the song `dst` (None: beside it, its name ending in
    .ntk) as `velmar SRC DST` does, with the report's JSON written to the file `report_json`
    and the kept module (`velmar --kept-xm`: an XM module of just what the song holds) to the
    file `kept_xm`, when given. Returns the song's path as the library derived or took it."""
    run = _Run(cancel, progress, _flags(unroll_pingpong, split_samples))
    run.options.report_json = _path(report_json)
    run.options.kept_xm = _path(kept_xm)
    names = {}
    base = run.on_event

    def remember(context, event):
        if event.contents.kind == 1 and event.contents.destination_name:  # NAMES
            names["song"] = event.contents.destination_name
        base(context, event)

    on_event = EventFn(remember)
    kind = library.velmar_convert_file_with(_path(src), _path(dst), ctypes.byref(run.options),
                                            on_event, None)
    run.finish(kind)
    song = names.get("song", b"")
    return os.fsdecode(song) if os.name != "nt" else song.decode("utf-8")


def probe(head):
    """What the first bytes of a file (VELMAR_PROBE_BYTES, 336, suffice) tell of the module:
    a dict of its title, tracker, version and counts, with "kind" 0 for a module that converts,
    TOO_MANY_TRACKS or TOO_MANY_PATTERNS for one refused for its counts, and PROBE_NEEDS_MORE
    for a head cut inside the header (what it holds filled), and the kind's "message". Bytes
    that are no module raise Error (NOT_XM)."""
    head = bytes(head)
    info = ModuleInfo()
    info.size = ctypes.sizeof(ModuleInfo)
    kind = library.velmar_probe(head, len(head), ctypes.byref(info))
    if kind not in (0, TOO_MANY_TRACKS, TOO_MANY_PATTERNS, PROBE_NEEDS_MORE):
        raise Error(kind)
    return {
        "kind": kind,
        "message": library.velmar_fatal_message(kind).decode(),
        "title": info.title.decode("utf-8"),
        "tracker": info.tracker.decode("utf-8"),
        "version": info.version,
        "channel_count": info.channel_count,
        "pattern_count": info.pattern_count,
        "instrument_count": info.instrument_count,
    }
