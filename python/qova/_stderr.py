"""A plug-in's descriptor 2 as a stream of JSON records only.

gRPC's C core writes its diagnostics as plain text straight to descriptor 2 (a refused TLS
handshake, say), and so do C extensions and the model's child processes. A host parses every
line there as a record, so serve() routes descriptor 2 through a pipe: a thread passes each JSON
line on unchanged and turns every other line into a record of its own, while the plug-in's
loggers write straight to the original descriptor (logrecords.set_stderr).
"""
import fcntl
import json
import os
import re
import termios
import threading
import time

from . import logrecords

# gRPC's own line: severity letter, MMDD hh:mm:ss.nnnnnnnnn, thread id, file:line], the text.
_GRPC_LINE = re.compile(
    rb"^([DIE])\d{4} \d\d:\d\d:\d\d\.\d+ +\d+ +([^\s:\]]+):(\d+)\] *(.*)$", re.S)
_GRPC_LEVELS = {b"D": logrecords.DEBUG, b"I": logrecords.INFO, b"E": logrecords.ERROR}
_REFUSAL_PREFIX = "Handshake failed with fatal error "
_WRONG_CURVE_HINT = ("under TLS 1.2 the client certificate must be on P-256; other curves need "
                     "TLS 1.3")
_LONGEST_LINE = 1 << 20  # a longer run without a line feed is cut into records of this size


def tls_refusal_reason(file, message):
    """The reason in gRPC's handshake-failure diagnostic ("Handshake failed with fatal error
    SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed." gives "certificate
    verify failed"), or None for any other diagnostic. `file` is the diagnostic's source file."""
    if "ssl_transport_security" not in file or not message.startswith(_REFUSAL_PREFIX):
        return None
    rest = message[len(_REFUSAL_PREFIX):]
    if rest.endswith("."):
        rest = rest[:-1]
    # OpenSSL's string: "error:<code>:<library>:<function>:<reason>"; the reason is last.
    at = rest.find("error:")
    if at >= 0:
        openssl = rest[at:]
        colon = openssl.rfind(":")
        if 0 <= colon < len(openssl) - 1:
            return openssl[colon + 1:]
    return rest  # e.g. "SSL_ERROR_SYSCALL: ..." without an OpenSSL string


def _is_record(line):
    if not (line.startswith(b"{") and line.endswith(b"}")):
        return False
    try:
        return isinstance(json.loads(line), dict)
    except ValueError:
        return False


def convert(line, now=None):
    """What one line of descriptor 2 (without its line feed) becomes on the host's pipe: the
    line itself when it is a JSON object, else one record, with its line feed."""
    if _is_record(line):
        return line + b"\n"
    text = line.decode("utf-8", "replace").rstrip("\r")
    m = _GRPC_LINE.match(line.rstrip(b"\r"))
    if m is None:
        return logrecords.format_record(logrecords.INFO, text, (), now)
    file = m.group(2).decode("utf-8", "replace")
    message = m.group(4).decode("utf-8", "replace").rstrip("\r")
    reason = tls_refusal_reason(file, message)
    if reason == "wrong curve":
        return logrecords.format_record(logrecords.WARN, "tls handshake refused",
                                        ("error", reason, "hint", _WRONG_CURVE_HINT), now)
    if reason is not None:
        return logrecords.format_record(logrecords.WARN, "tls handshake refused",
                                        ("error", reason), now)
    return logrecords.format_record(_GRPC_LEVELS[m.group(1)], message,
                                    ("library", "grpc", "file", file, "line", int(m.group(3))),
                                    now)


def _write_all(fd, data):
    while data:
        try:
            data = data[os.write(fd, data):]
        except InterruptedError:
            continue
        except OSError:
            return


class Relay:
    """Descriptor 2 becomes the write end of a pipe; a thread relays what arrives there to the
    original descriptor as records, one write per line. The loggers write to the original."""

    def __init__(self):
        self.original = os.dup(2)  # not inherited by child processes
        read_fd, write_fd = os.pipe2(os.O_CLOEXEC)
        os.dup2(write_fd, 2)  # inherited: a child's standard error is relayed too
        os.close(write_fd)
        self._read_fd = read_fd
        self._lock = threading.Lock()
        self._busy = False
        logrecords.set_stderr(self.original)
        self._thread = threading.Thread(target=self._run, daemon=True, name="qova-stderr")
        self._thread.start()

    def _run(self):
        pending = b""
        while True:
            try:
                data = os.read(self._read_fd, 65536)
            except InterruptedError:
                continue
            except OSError:
                data = b""
            with self._lock:
                self._busy = True
            if not data:
                if pending:
                    self._emit(pending)
                return
            pending += data
            *lines, pending = pending.split(b"\n")
            while len(pending) >= _LONGEST_LINE:
                lines.append(pending[:_LONGEST_LINE])
                pending = pending[_LONGEST_LINE:]
            for line in lines:
                self._emit(line)
            with self._lock:
                self._busy = pending != b""

    def _emit(self, line):
        out = convert(line)
        if out is not None:
            _write_all(self.original, out)

    def _waiting(self):
        try:
            queued = fcntl.ioctl(self._read_fd, termios.FIONREAD, b"\0\0\0\0")
            return int.from_bytes(queued, "little")
        except OSError:
            return 0

    def finish(self, limit=0.5):
        """Before the process ends: descriptor 2 becomes the original again and what is still in
        the pipe is relayed, waiting at most `limit` seconds (a child may keep the pipe open)."""
        try:
            os.dup2(self.original, 2)
        except OSError:
            return
        end = time.monotonic() + limit
        idle_looks = 0
        while self._thread.is_alive() and time.monotonic() < end:
            self._thread.join(0.005)
            with self._lock:
                idle = not self._busy
            # Two looks in a row, so that a read just returned is not taken for an empty pipe.
            idle_looks = idle_looks + 1 if idle and not self._waiting() else 0
            if idle_looks == 2:
                return
