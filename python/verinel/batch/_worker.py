"""Run in the worker process of the LocalCluster verinel.batch starts (a Dask worker preload)."""

import signal
import threading


def dask_setup(worker) -> None:
    # Ctrl-C is the run's to handle: it stops the run and closes its worker. This covers a worker
    # started again after a lost one; the one started with the cluster inherits it.
    del worker
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    # The module library loaded while the run plans its tasks, once for all the threads.
    from .._core import _loaded_library

    _loaded_library()
