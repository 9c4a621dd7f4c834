"""What the Python tests share: the programs under test and small helpers around them."""
import json
import os
import re
import signal
import subprocess
import time

import grpc

USER_EXE = os.environ["QOVA_USER_EXE"]
USER_PY = os.environ["QOVA_USER_PY"]
QOVA_CALL = os.environ.get("QOVA_CALL_EXE", "")
# The two echo plug-ins every shared case runs against.
PLUGINS = (("user", USER_EXE), ("user.py", USER_PY))
COOKIE = "qova-model-1"
LINE = re.compile(r"^1\|1\|unix\|(/tmp/plugin[1-9][0-9]{0,9})\|grpc\|([A-Za-z0-9+/]*)\n$")


def plugin_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PLUGIN_CLIENT_CERT", "PLUGIN_PROTOCOL_VERSIONS", "QOVA_TEST_PLG_LOG",
                        "QOVA_MAX_MESSAGE_SIZE")}
    env["QOVA_MODEL_PLUGIN"] = COOKIE
    env["TMPDIR"] = "/tmp"
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class Raw:
    """A plug-in started by hand, for what a host library would hide: the line, the
    standard streams, the exit status."""

    def __init__(self, exe, **env):
        self.proc = subprocess.Popen([exe], env=plugin_env(**env), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.line = self.proc.stdout.readline().decode()
        m = LINE.match(self.line)
        self.path = m.group(1) if m else None
        self.channel = None

    def connect(self, **options):
        self.channel = grpc.insecure_channel("unix:" + self.path, options=list(options.items()))
        grpc.channel_ready_future(self.channel).result(timeout=10)
        return self.channel

    def finish(self, sig=None, timeout=10):
        """Ends the process (by `sig`, or by waiting for it) and gives (status, stderr text)."""
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.channel is not None:
            self.channel.close()
        return rc, err

    def close(self):
        if self.proc.poll() is None:
            self.finish(signal.SIGKILL)
        if self.path and os.path.exists(self.path):
            os.unlink(self.path)


def records(stderr_text):
    """The JSON records among standard-error lines."""
    out = []
    for line in stderr_text.splitlines():
        if line.startswith("{"):
            out.append(json.loads(line))
    return out


def unary(channel, path, request, reply_class, timeout=10):
    call = channel.unary_unary(path, request_serializer=lambda m: m if isinstance(m, bytes)
                               else m.SerializeToString(),
                               response_deserializer=reply_class.FromString)
    return call(request, timeout=timeout)


def wait_gone(path, timeout=10):
    end = time.monotonic() + timeout
    while os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.02)
    return not os.path.exists(path)
