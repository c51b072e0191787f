"""Audio is processed without the GIL: another Python thread runs during a long call.

The test makes the interpreter hand the GIL over only when a thread lets go of it (a switch
interval far longer than the test), so the counting thread can run during the call only if the
call itself released the GIL. No durations are measured.
"""

import os
import sys
import threading

import numpy as np
import pytest
from conftest import harmonic_tone

import verinel

RATE = 48000


@pytest.fixture
def counting_thread():
    state = {"count": 0, "stop": False}
    started = threading.Event()

    def count():
        started.set()
        while not state["stop"]:
            state["count"] += 1
            os.sched_yield()  # lets go of the GIL

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=count, daemon=True)
    thread.start()
    assert started.wait(timeout=60)
    yield state
    state["stop"] = True
    sys.setswitchinterval(interval)
    thread.join(timeout=60)


@pytest.fixture(scope="module")
def long_input():
    return np.tile(harmonic_tone(452.0, 1.0, RATE).astype(np.float32), 30)  # calls long enough to be seen


@pytest.mark.parametrize(
    "call",
    [lambda audio: verinel.correct(audio, RATE, key="A", scale="minor"),
     lambda audio: verinel.Corrector(RATE, key="A").process(audio)],
    ids=["correct", "Corrector.process"],
)
def test_another_thread_runs_during_a_call(counting_thread, long_input, call):
    before = counting_thread["count"]
    call(long_input)
    assert counting_thread["count"] > before


def test_threads_render_in_parallel_with_the_same_bits(long_input):
    expected = verinel.correct(long_input, RATE, key="A", scale="minor").audio
    results = [None] * 4

    def render(index):
        results[index] = verinel.correct(long_input, RATE, key="A", scale="minor").audio

    threads = [threading.Thread(target=render, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert all(result is not None and np.array_equal(result, expected) for result in results)
