#!/usr/bin/env python3
"""The take editor's speed: a 3-minute take at 48 kHz (the demo melody repeated), `verinel edit` on one core
(taskset), and the page's requests timed from the client as a browser makes them.

  bench/editor_speed.py BUILD_DIR      (e.g. build)

Prints: the start (the first render, until the address line), the page's load (index.html, editor.js,
editor.css, /api/take parsed, both audio files), and Render's round trip (a note moved, the request sent,
the answer parsed), the median of five.
"""
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TAKE_SECONDS = 180.0


def request(port, token, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"X-Verinel-Token": token}
    if body is not None:
        headers["Content-Type"] = "application/json"
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    if response.status != 200:
        raise RuntimeError(f"{method} {path}: {response.status} {data[:200]!r}")
    return data


def tiled_wav(source, target, seconds):
    """The WAV source repeated to `seconds`, in its own sample format (its fmt chunk kept)."""
    data = open(source, "rb").read()
    chunks, at = {}, 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks[name] = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    fmt, samples = chunks[b"fmt "], chunks[b"data"]
    rate, frame_bytes = struct.unpack("<I", fmt[4:8])[0], struct.unpack("<H", fmt[12:14])[0]
    wanted = int(seconds * rate) * frame_bytes
    body = (samples * (wanted // len(samples) + 1))[:wanted]
    with open(target, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(body)) + b"WAVE")
        out.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(body)) + body)
    return rate


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    verinel = os.path.join(build, "verinel")
    with tempfile.TemporaryDirectory() as directory:
        demo = os.path.join(directory, "demo.wav")
        subprocess.run([os.path.join(build, "verinel-demo-input"), demo], check=True, capture_output=True)
        take = os.path.join(directory, "take.wav")
        rate = tiled_wav(demo, take, TAKE_SECONDS)
        command = ["verinel", "edit", take, "--key", "Am", "--no-browser"]
        if shutil.which("taskset"):
            command = ["taskset", "-c", "0"] + [verinel] + command[1:]
        else:
            command[0] = verinel
        started = time.perf_counter()
        editor = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        try:
            line = editor.stdout.readline()
            ready = time.perf_counter() - started
            match = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", line)
            port, token = int(match.group(1)), match.group(2)

            loads = []
            for _ in range(5):
                began = time.perf_counter()
                for path in ("/?token=" + token, "/editor.js", "/editor.css"):
                    request(port, token, "GET", path)
                state = json.loads(request(port, token, "GET", "/api/take"))
                for path in ("/api/audio/original", "/api/audio/corrected"):
                    request(port, token, "GET", path)
                loads.append(time.perf_counter() - began)

            notes = state["notes"]
            renders = []
            for attempt in range(5):
                notes[attempt]["note"] += 1
                began = time.perf_counter()
                answer = json.loads(request(port, token, "POST", "/api/render", json.dumps({"notes": notes})))
                renders.append(time.perf_counter() - began)
                assert len(answer["pitch"]["corrected"]) > 0
        finally:
            editor.send_signal(signal.SIGINT)
            editor.wait(timeout=20)
        print(f"take: {TAKE_SECONDS:.0f} s at {rate} Hz, mono, {len(notes)} notes; verinel on one core")
        print(f"start (first render until the address line): {ready:.2f} s")
        print(f"page load (page files, /api/take parsed, both audio files): median {statistics.median(loads):.3f} s")
        print(f"Render round trip (a moved note, answer parsed): median {statistics.median(renders):.3f} s, "
              f"slowest {max(renders):.3f} s")


if __name__ == "__main__":
    main()
