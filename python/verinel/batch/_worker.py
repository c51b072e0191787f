"""Run in each worker process of the LocalCluster verinel.batch starts (a Dask worker preload)."""

import signal
import threading


def dask_setup(worker) -> None:
    # Ctrl-C is the run's to handle: it stops the run and closes its workers. This covers the
    # workers started again after a lost one; those started with the cluster inherit it.
    del worker
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
