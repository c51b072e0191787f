"""The browser test's helpers: the generated take, `verinel edit` on it, headless chromium on its page,
and the pitch of a saved take measured by the tests' own estimator (take_tool measure)."""

import math
import os
import re
import select
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SERVER_START_LIMIT_SECONDS = 60
SERVER_STOP_LIMIT_SECONDS = 10
PAGE_WAIT_LIMIT_SECONDS = 60
WINDOW_SIZE_PX = (1600, 1000)


def chromium_present():
    return os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)


@dataclass
class SungNote:
    """A note of the take: sung at `sung_midi` + `detune_cents`, meant to be `intended_midi`."""
    sung_midi: int
    seconds: float
    detune_cents: float
    gap_seconds: float
    intended_midi: int
    onset_seconds: float = 0.0


def lay_out(lead_seconds, notes):
    """Sets each note's onset from the lead silence and the notes and gaps before it."""
    onset = lead_seconds
    for note in notes:
        note.onset_seconds = onset
        onset += note.seconds + note.gap_seconds
    return notes


def make_take(take_tool, path, lead_seconds, notes):
    arguments = [f"{n.sung_midi}:{n.seconds}:{n.detune_cents}:{n.gap_seconds}" for n in notes]
    subprocess.run([take_tool, "make", path, str(lead_seconds), *arguments], check=True, timeout=60)


def measure_hz(take_tool, path, stretches):
    """The frequency in Hz over each (start_seconds, end_seconds) of the file's first channel; 0 when none."""
    arguments = [f"{start}:{end}" for start, end in stretches]
    result = subprocess.run([take_tool, "measure", path, *arguments], check=True, timeout=60,
                            capture_output=True, text=True)
    return [float(line) for line in result.stdout.split()]


def cents_from_note(hz, midi_note, ref_hz=440.0):
    return 1200.0 * math.log2(hz / (ref_hz * 2.0 ** ((midi_note - 69) / 12.0)))


class EditServer:
    """`verinel edit --no-browser` on a take, on a free port it picks; stopped by stop()."""

    def __init__(self, verinel, take, options=()):
        self.process = subprocess.Popen([verinel, "edit", "--no-browser", *options, take],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = self._read_url()

    def _read_url(self):
        deadline = time.monotonic() + SERVER_START_LIMIT_SECONDS
        seen = ""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 1.0)
            if ready:
                line = self.process.stdout.readline()
                if not line:
                    break
                seen += line
                found = re.search(r"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+)", line)
                if found:
                    return found.group(1)
            elif self.process.poll() is not None:
                break
        self.stop()
        raise RuntimeError(f"verinel edit gave no address: {seen}{self.process.stderr.read()}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(SERVER_STOP_LIMIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_browser(profile_directory):
    """Headless chromium that reaches loopback only, its console kept for browser_errors()."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={WINDOW_SIZE_PX[0]},{WINDOW_SIZE_PX[1]}", f"--user-data-dir={profile_directory}",
                     "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-default-apps",
                     "--autoplay-policy=no-user-gesture-required",
                     # Nothing but loopback: every name fails to resolve and any other address goes to a
                     # proxy that is not there (loopback bypasses a proxy).
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=127.0.0.1:9"]:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.devnull), options=options)


def browser_errors(driver):
    """The console's errors since the last call."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
