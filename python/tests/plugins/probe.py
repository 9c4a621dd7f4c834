#!/usr/bin/python3
"""A Python plug-in for the tests: its operations print, fail, sleep or answer typed values."""
import os
import sys
import time

import qova


def model(name, args):
    if name == "print":
        print(args[0], end="")
        return {}
    if name == "eprint":
        sys.stderr.write(args[0])
        return {}
    if name == "write1":
        os.write(1, args[0].encode())
        return {}
    if name == "child":
        os.system("echo from-child")
        return {}
    if name == "write2":
        os.write(2, args[0].encode("utf-8", "surrogateescape"))
        return {}
    if name == "child2":
        os.system("echo from-child >&2")
        return {}
    if name == "fail":
        raise RuntimeError(args[0])
    if name == "sleep":
        time.sleep(args[0])
        return {"slept": args[0]}
    if name == "big":
        return "x" * int(args[0])
    if name == "value":
        return args[0] if len(args) == 1 else tuple(args)
    if name == "raw":
        return qova.Response(args[0].encode(), args[1])
    if name == "bytes":
        return b"\x00\x01"
    if name == "exit":
        os._exit(int(args[0]))
    if name == "kill":
        os.kill(os.getpid(), int(args[0]))
        time.sleep(5)
    return {"args": args, "name": name}


qova.serve(model)
