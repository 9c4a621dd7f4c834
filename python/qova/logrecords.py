"""JSON-lines log records, as the plug-in side writes them to its standard error.

A record is one line of compact JSON: "@level", "@message", "@timestamp" (local time, six
fraction digits, "Z" or "+HH:MM") and the record's arguments, members sorted by key. Each
Logger has a lock of its own and writes every record with one os.write.
"""
import datetime
import os
import threading

from . import jsontext

NO_LEVEL, TRACE, DEBUG, INFO, WARN, ERROR, OFF = range(7)
LEVEL_NAMES = {TRACE: "trace", DEBUG: "debug", INFO: "info", WARN: "warn", ERROR: "error"}
_RESERVED = ("@level", "@message", "@timestamp")


def timestamp(now=None):
    """The local time in the records' form, e.g. 2021-11-05T14:03:07.123456+08:00."""
    now = now or datetime.datetime.now().astimezone()
    offset = now.utcoffset() or datetime.timedelta(0)
    text = now.strftime("%Y-%m-%dT%H:%M:%S.") + "%06d" % now.microsecond
    if not offset:
        return text + "Z"
    minutes = int(offset.total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    minutes = abs(minutes)
    return text + "%s%02d:%02d" % (sign, minutes // 60, minutes % 60)


class _NoJSON(Exception):
    pass


def _arg_json(value):
    if isinstance(value, str):
        return jsontext.encode_str(value)
    if isinstance(value, BaseException):
        return jsontext.encode_str(str(value))
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    try:
        return jsontext.encode(value).decode("utf-8", "surrogatepass")
    except jsontext.JSONError as e:
        if str(e).startswith("json: unsupported type"):
            raise _NoJSON() from None
        raise


def format_record(level, message, args, now=None):
    """One record's line (with its line feed), or None when a value cannot be written."""
    members = {"@message": jsontext.encode_str(message), "@timestamp": jsontext.encode_str(
        timestamp(now)), "@level": jsontext.encode_str(LEVEL_NAMES[level])}
    args = list(args)
    if len(args) % 2:
        args.insert(len(args) - 1, "EXTRA_VALUE_AT_END")
    try:
        extra = {}
        for i in range(0, len(args), 2):
            extra[str(args[i])] = _arg_json(args[i + 1])
        members.update(extra)
    except _NoJSON:
        members = {k: members[k] for k in _RESERVED}
        members["@warn"] = jsontext.encode_str(
            "logging contained values that don't serialize to json")
    except jsontext.JSONError:
        return None
    keys = sorted(members, key=lambda k: k.encode("utf-8", "surrogatepass"))
    body = ",".join(jsontext.encode_str(k) + ":" + members[k] for k in keys)
    return ("{" + body + "}\n").encode("utf-8", "surrogatepass")


_stderr = [2]


def set_stderr(fd):
    """Where records for standard error go from now on: in a plug-in, the original descriptor 2
    once descriptor 2 itself is routed through the relay of plain-text lines."""
    _stderr[0] = fd


class Logger:
    """A structured logger writing JSON lines to a file descriptor (default: standard error).

    `level` is the threshold (NO_LEVEL means INFO); `output` is a descriptor number or an
    object with a fileno(); None or 2 is the process's standard error as it was at the start,
    also once a plug-in has routed descriptor 2 elsewhere. Safe to use from any thread.
    """

    def __init__(self, level=INFO, output=None):
        self.level = INFO if level == NO_LEVEL else level
        if output is None:
            output = 2
        self._fd = output if isinstance(output, int) else output.fileno()
        self._stderr = self._fd == 2
        self._keep = output  # an open file stays open as long as the logger
        self._lock = threading.Lock()

    def log(self, level, message, *args):
        if level < self.level:
            return
        now = datetime.datetime.now().astimezone()
        with self._lock:
            line = format_record(level, message, args, now)
            if line is None:
                return
            try:
                os.write(_stderr[0] if self._stderr else self._fd, line)
            except OSError:
                pass

    def trace(self, message, *args):
        self.log(TRACE, message, *args)

    def debug(self, message, *args):
        self.log(DEBUG, message, *args)

    def info(self, message, *args):
        self.log(INFO, message, *args)

    def warn(self, message, *args):
        self.log(WARN, message, *args)

    def error(self, message, *args):
        self.log(ERROR, message, *args)
