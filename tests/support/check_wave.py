#!/usr/bin/env python3
"""Reads a wave file with Python's own wave module: prints its format, writes its frames to a raw file."""
import sys
import wave

with wave.open(sys.argv[1], "rb") as w:
    frames = w.readframes(w.getnframes())
    print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype())
with open(sys.argv[2], "wb") as out:
    out.write(frames)
