#!/usr/bin/env python3
"""A level meter as audio mixers make theirs: a PulseAudio peak-detect record stream of 25
values a second on a source (argv[1]), through libpulse. Prints "ready" once the stream runs,
then reads until killed."""
import ctypes
import sys

pa = ctypes.CDLL("libpulse.so.0")
vp, cp, ci = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ci), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


for name, res, args in [
    ("pa_mainloop_new", vp, []),
    ("pa_mainloop_get_api", vp, [vp]),
    ("pa_mainloop_iterate", ci, [vp, ci, vp]),
    ("pa_context_new", vp, [vp, cp]),
    ("pa_context_connect", ci, [vp, cp, ci, vp]),
    ("pa_context_get_state", ci, [vp]),
    ("pa_stream_new", vp, [vp, cp, ctypes.POINTER(SampleSpec), vp]),
    ("pa_stream_connect_record", ci, [vp, cp, vp, ci]),
    ("pa_stream_get_state", ci, [vp]),
    ("pa_stream_peek", ci, [vp, ctypes.POINTER(vp), ctypes.POINTER(ctypes.c_size_t)]),
    ("pa_stream_drop", ci, [vp]),
]:
    getattr(pa, name).restype = res
    getattr(pa, name).argtypes = args

CONTEXT_READY, CONTEXT_FAILED = 4, 5
STREAM_READY, STREAM_FAILED = 2, 3
FLOAT32LE = 5
DONT_MOVE, PEAK_DETECT, ADJUST_LATENCY = 0x200, 0x800, 0x2000

loop = pa.pa_mainloop_new()
context = pa.pa_context_new(pa.pa_mainloop_get_api(loop), b"level meter")
pa.pa_context_connect(context, None, 0, None)
while pa.pa_context_get_state(context) != CONTEXT_READY:
    if pa.pa_context_get_state(context) >= CONTEXT_FAILED:
        sys.exit(1)
    pa.pa_mainloop_iterate(loop, 1, None)
spec = SampleSpec(FLOAT32LE, 25, 1)
stream = pa.pa_stream_new(context, b"Peak detect", ctypes.byref(spec), None)
pa.pa_stream_connect_record(stream, sys.argv[1].encode(), None,
                            DONT_MOVE | PEAK_DETECT | ADJUST_LATENCY)
announced = False
while True:
    state = pa.pa_stream_get_state(stream)
    if state >= STREAM_FAILED:
        sys.exit(1)
    if state == STREAM_READY:
        if not announced:
            print("ready", flush=True)
            announced = True
        data, size = vp(), ctypes.c_size_t()
        while pa.pa_stream_peek(stream, ctypes.byref(data), ctypes.byref(size)) == 0 and size.value:
            pa.pa_stream_drop(stream)
    pa.pa_mainloop_iterate(loop, 1, None)
