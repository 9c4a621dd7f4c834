#!/usr/bin/python3
"""The echo model as a Python plug-in: answers every call with {"args": ..., "name": ...}
tagged "map", writing one debug record "message from user.Exec" per call (to user.log in
QOVA_TEST_PLG_LOG when that can be created, else to standard error)."""
import os
import sys

sys.path.insert(0, os.environ.get("QOVA_PYTHONPATH") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "lib", "python3", "dist-packages"))

import qova  # noqa: E402

log = qova.Logger(qova.TRACE, qova.model_log_output())


def echo(name, args):
    log.debug("message from user.Exec")
    return {"args": args, "name": name}


qova.serve(echo)
