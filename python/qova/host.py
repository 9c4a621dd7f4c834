"""The host half of the protocol: start a plug-in executable, call it, stop it.

    with qova.start("/usr/libexec/qova/user", mtls=True) as plugin:
        plugin.exec("add", 1, "a<b", None)   # {'args': [1.0, 'a<b', None], 'name': 'add'}

start() runs the executable as a child process (its own process group) with the cookie and the
accepted versions, checks its handshake line, connects to the socket it names (under mutual
TLS with a fresh client certificate when mtls=True) and keeps a StreamStdio call open, so the
plug-in is never blocked by what it prints. Its log records go to Python's logging at their own
levels (logger "qova.plugin" unless one is given); what its program prints goes to on_stdout /
on_stderr, else to that logger. Every plug-in is started from one long-lived thread and asked
to end when this process dies, so a killed host leaves no plug-in behind; the plug-in then
removes its socket itself.
"""
import collections
import ctypes
import json
import logging
import os
import queue
import re
import signal
import subprocess
import threading
import time
import weakref

import grpc

from . import jsontext, response
from .errors import CallError, DeadlineExceeded, ModelError, PluginExited, StartError

__all__ = ["start", "Plugin", "ExitInfo", "DEFAULT_MAX_MESSAGE_SIZE"]

COOKIE_KEY = "QOVA_MODEL_PLUGIN"
COOKIE_VALUE = "qova-model-1"
DEFAULT_MAX_MESSAGE_SIZE = 4 * 1024 * 1024
TRACE = 5
logging.addLevelName(TRACE, "TRACE")
_LEVELS = {"trace": TRACE, "debug": logging.DEBUG, "info": logging.INFO,
           "warn": logging.WARNING, "error": logging.ERROR}
_LIBC = ctypes.CDLL(None, use_errno=True)
_TAIL = 20


class ExitInfo:
    """How the plug-in process ended: an exit status, or the signal that killed it."""

    __slots__ = ("signaled", "code")

    def __init__(self, signaled, code):
        self.signaled = signaled
        self.code = code

    @classmethod
    def from_returncode(cls, rc):
        return cls(True, -rc) if rc < 0 else cls(False, rc)

    def describe(self):
        if self.signaled:
            try:
                name = signal.strsignal(self.code)
            except ValueError:
                name = None
            return "killed by signal %d" % self.code + (" (%s)" % name if name else "")
        return "exit status %d" % self.code

    def likely_cause(self, killed_by_host):
        if not self.signaled:
            return ""
        if self.code == signal.SIGKILL:
            return ("likely cause: it did not stop within the grace period after SIGTERM"
                    if killed_by_host else
                    "likely cause: killed from outside this host (the out-of-memory killer, "
                    "or an operator)")
        if self.code == signal.SIGTERM:
            return ("likely cause: this host stopped it" if killed_by_host else
                    "likely cause: stopped from outside this host (an operator or a service "
                    "manager)")
        if self.code in (signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE,
                         signal.SIGILL):
            return "likely cause: the plugin crashed (see its standard error)"
        if self.code == signal.SIGPIPE:
            return "likely cause: it wrote to a pipe or socket with no reader"
        return ""

    def __eq__(self, other):
        return isinstance(other, ExitInfo) and (self.signaled, self.code) == (other.signaled,
                                                                               other.code)

    def __repr__(self):
        return "ExitInfo(%s)" % self.describe()

    __str__ = describe


# --- one thread starts every plug-in -------------------------------------------------------------
# The parent-death signal follows the thread that forked, so children are forked from a thread
# that lives as long as this process: a host may start plug-ins from short-lived threads.

_spawn_queue = queue.Queue()
_spawn_thread = None
_spawn_lock = threading.Lock()


def _become_plugin():
    os.setpgid(0, 0)
    _LIBC.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
    if os.getppid() == 1:
        os.kill(os.getpid(), signal.SIGTERM)


def _spawner():
    while True:
        argv, env, reply = _spawn_queue.get()
        try:
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    preexec_fn=_become_plugin, close_fds=True)
            reply.put((proc, None))
        except Exception as e:  # reported by start()
            reply.put((None, e))


def _spawn(argv, env):
    global _spawn_thread
    with _spawn_lock:
        if _spawn_thread is None:
            _spawn_thread = threading.Thread(target=_spawner, daemon=True, name="qova-launcher")
            _spawn_thread.start()
    reply = queue.Queue(1)
    _spawn_queue.put((argv, env, reply))
    proc, error = reply.get()
    if error is not None:
        raise StartError("cannot start %s: %s" % (argv[0], error)) from error
    return proc


_live = weakref.WeakSet()


def _stop_all():
    for p in list(_live):
        try:
            p.shutdown()
        except Exception:
            pass


import atexit  # noqa: E402
atexit.register(_stop_all)


# --- the handshake line ------------------------------------------------------------------------

def _parse_int(s):
    if not re.fullmatch(r"-?[0-9]+", s):
        return None
    v = int(s)
    return v if -2**63 <= v < 2**63 else None


def parse_handshake(line, accepted_versions, expect_certificate):
    """The six fields of a handshake line (without its line feed), checked as the C++
    launcher checks them; raises StartError with its texts."""
    fields = line.split("|")
    quoted = jsontext.encode_str(line)
    if len(fields) != 6:
        raise StartError("malformed handshake line %s: want 6 fields, got %d"
                         % (quoted, len(fields)))
    core = _parse_int(fields[0])
    if core is None:
        raise StartError("malformed handshake line %s: bad core protocol version" % quoted)
    if core != 1:
        raise StartError("incompatible core protocol version %d, host speaks version 1" % core)
    app = _parse_int(fields[1])
    if app is None:
        raise StartError("malformed handshake line %s: bad application protocol version"
                         % quoted)
    if app not in accepted_versions:
        raise StartError("incompatible application protocol version %d, host accepts %s"
                         % (app, ",".join(str(v) for v in accepted_versions)))
    network, address, protocol, cert = fields[2:]
    if network != "unix":
        raise StartError('unsupported network "%s"' % network)
    if not address:
        raise StartError("malformed handshake line %s: no address" % quoted)
    if protocol != "grpc":
        raise StartError('unsupported protocol "%s"' % protocol)
    if expect_certificate:
        if not cert:
            raise StartError("plugin sent no certificate for mutual TLS")
    elif cert:
        raise StartError("plugin sent a certificate, but mutual TLS was not requested")
    return {"core_version": core, "app_version": app, "network": network, "address": address,
            "protocol": protocol, "certificate": cert}


# --- the plug-in ---------------------------------------------------------------------------------

def _lines(stream, on_line):
    """Calls on_line with each line of `stream` (bytes, without the line feed) until its end."""
    pending = b""
    fd = stream.fileno()
    while True:
        try:
            data = os.read(fd, 65536)
        except InterruptedError:
            continue
        except OSError:
            data = b""
        if not data:
            if pending:
                on_line(pending)
            return
        pending += data
        *complete, pending = pending.split(b"\n")
        for line in complete:
            on_line(line)


def relay_record(logger, line):
    """One line of the plug-in's standard error to `logger`: a JSON record at its own level,
    with its other members in `extra` as plugin_record; anything else at INFO."""
    text = line.decode("utf-8", "replace")
    try:
        record = json.loads(text) if text.startswith("{") else None
    except ValueError:
        record = None
    if not isinstance(record, dict):
        # A plain text not ended by a line feed (the version warnings) runs into the record
        # that follows it: the two are relayed apart.
        at = text.find('{"@')
        if at > 0:
            logger.info("%s", text[:at])
            relay_record(logger, line[len(text[:at].encode("utf-8", "replace")):])
            return
        logger.info("%s", text)
        return
    level = _LEVELS.get(record.get("@level"), logging.INFO)
    message = record.get("@message", "")
    args = " ".join("%s=%s" % (k, json.dumps(v, ensure_ascii=False))
                    for k, v in sorted(record.items()) if k not in ("@level", "@message",
                                                                    "@timestamp"))
    logger.log(level, "%s%s", message, " " + args if args else "",
               extra={"plugin_record": record})


class Plugin:
    """A running plug-in. Made by start(); usable from any thread; a context manager whose
    exit shuts the plug-in down."""

    def __init__(self):
        self._cond = threading.Condition()
        self._exit = None
        self._stdout_lines = []
        self._stdout_done = self._stderr_done = False
        self._tail = collections.deque(maxlen=_TAIL)
        self._shutdown_requested = False
        self._killed_by_host = False
        self._host_signal = None
        self._shut_down = False
        self._shutdown_lock = threading.Lock()
        self._threads = []
        self._stdio_thread = None
        self.channel = None
        self.handshake = None
        self.proc = None

    # --- properties --------------------------------------------------------------------------

    @property
    def pid(self):
        return self.proc.pid

    @property
    def address(self):
        return self.handshake["address"] if self.handshake else None

    @property
    def exit_info(self):
        """How the plug-in ended (an ExitInfo), or None while it runs."""
        with self._cond:
            return self._exit

    def stderr_tail(self):
        """The last lines of the plug-in's standard error."""
        with self._cond:
            return list(self._tail)

    # --- calls -------------------------------------------------------------------------------

    def exec(self, name, *args, timeout=None):
        """Calls the model with `name` and `args` and gives its result read by its type tag
        (a dict for "map", a list for "array", an int for "int", ...). With no args the
        payload is null. `timeout` in seconds overrides the plug-in's call_timeout."""
        data, tag = self.exec_raw(name, *args, timeout=timeout)
        return response.value(data, tag)

    def exec_raw(self, name, *args, timeout=None):
        """Like exec(), but gives (result bytes, type tag)."""
        return self.call(name, list(args) if args else None, timeout=timeout)

    def call(self, name, args, timeout=None):
        """The call itself: `args` is a list (sent as an array, [] included) or None (sent as
        null). Gives (result bytes, type tag)."""
        payload = jsontext.encode(args)
        if self.exit_info is not None:
            raise self._ended_error()
        if timeout is None:
            timeout = self._options["call_timeout"]
        request = self._model_pb2.Request(name=name, payload=payload)
        try:
            reply = self._exec(request, timeout=timeout or None)
        except grpc.RpcError as e:
            raise self._call_error(e, timeout, request.ByteSize()) from None
        return reply.response, reply.type

    def _call_error(self, e, timeout, request_size):
        code, details = e.code(), e.details() or ""
        limit = self._options["max_message_size"]
        if code == grpc.StatusCode.RESOURCE_EXHAUSTED and limit >= 0:
            # "Sent message" is this host's request when that is too large, else the reply
            # the plug-in could not send under the same limit (QOVA_MAX_MESSAGE_SIZE).
            sent = "request" if request_size > limit else "reply"
            for prefix, what in (("Received message larger than max", "reply"),
                                 ("Sent message larger than max", sent)):
                m = re.search(r" vs\. (\d+)\)$", details)
                if details.startswith(prefix) and m and int(m.group(1)) == limit:
                    return CallError("%s larger than this host's message size limit of %d bytes "
                                     "(raise max_message_size): %s" % (what, limit, details),
                                     code, details)
        if code == grpc.StatusCode.UNKNOWN:
            return ModelError(details, code, details)
        if code == grpc.StatusCode.DEADLINE_EXCEEDED and timeout:
            return DeadlineExceeded("deadline exceeded: no reply within the call's time-out of "
                                    "%d ms" % round(timeout * 1000), code, details)
        if code in (grpc.StatusCode.OK, grpc.StatusCode.RESOURCE_EXHAUSTED,
                    grpc.StatusCode.DEADLINE_EXCEEDED):
            return CallError(details, code, details)
        # A dead plug-in's socket fails the call at once; the reaper may need a moment longer.
        with self._cond:
            self._cond.wait_for(lambda: self._exit is not None, 0.2)
            ended = self._exit is not None or self._shutdown_requested
        if ended:
            return self._ended_error()
        return CallError(details, code, details)

    def _ended_error(self):
        with self._cond:
            exit = self._exit
            if self._shutdown_requested:
                if exit is None:
                    return PluginExited("plugin is being shut down by the host")
                return PluginExited("plugin was shut down by the host (%s)" % exit.describe(),
                                    exit)
            if (exit.signaled and not self._killed_by_host
                    and exit.code == self._host_signal):
                cause = "likely cause: this host sent it"
            else:
                cause = exit.likely_cause(self._killed_by_host)
        return PluginExited("plugin exited: " + exit.describe() + ("; " + cause if cause else ""),
                            exit)

    def health(self, service="", timeout=10.0):
        """The health service's status for `service`: "SERVING", "NOT_SERVING", ..."""
        request = self._health_pb2.HealthCheckRequest(service=service)
        try:
            reply = self._health_check(request, timeout=timeout)
        except grpc.RpcError as e:
            raise CallError(e.details() or "", e.code()) from None
        return self._health_pb2.HealthCheckResponse.ServingStatus.Name(reply.status)

    # --- life --------------------------------------------------------------------------------

    def wait(self, timeout=None):
        """Waits up to `timeout` seconds for the plug-in to end; its ExitInfo, or None."""
        with self._cond:
            self._cond.wait_for(lambda: self._exit is not None, timeout)
            return self._exit

    def signal(self, signum):
        """Sends `signum` to the plug-in's process group (nothing once it has been reaped)."""
        with self._cond:
            if self._exit is None:
                self._host_signal = signum
                self._signal_group(signum)

    def _signal_group(self, signum):
        # Called with the lock held: until the status is recorded the group id is ours.
        if self._exit is None:
            try:
                os.killpg(self.proc.pid, signum)
            except OSError:
                pass

    def shutdown(self):
        """Calls the controller's Shutdown, waits for the exit up to stop_timeout, then stops
        the process group with SIGTERM and, after kill_grace, SIGKILL. Returns once what the
        plug-in sent has been handed over; removes a socket it left. Gives its ExitInfo."""
        with self._shutdown_lock:
            if not self._shut_down:
                self._shut_down = True
                with self._cond:
                    if self._exit is None:
                        self._shutdown_requested = True
                if self.exit_info is None and self.channel is not None:
                    try:
                        self._controller_shutdown(self._controller_pb2.Empty(),
                                                  timeout=self._options["stop_timeout"])
                    except grpc.RpcError:
                        # The plug-in stops before it can answer: UNAVAILABLE, CANCELLED or
                        # INTERNAL all mean it is on its way out.
                        pass
                self.wait(self._options["stop_timeout"])
                self._stop()
        return self.exit_info

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.shutdown()
        return False

    def _terminate(self):
        grace = self._options["kill_grace"]
        with self._cond:
            if self._exit is None:
                self._killed_by_host = True
                self._signal_group(signal.SIGTERM)
        if self.wait(grace) is None:
            with self._cond:
                self._signal_group(signal.SIGKILL)
            self.wait()
        # The rest of the group (children of the plug-in).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def _stop(self):
        self._terminate()
        if self._stdio_thread is not None:
            self._stdio_thread.join(2.0)
        for t in self._threads:
            t.join(2.0)
        if self.channel is not None:
            self.channel.close()
        if self.handshake is not None:
            _remove_socket(self.handshake["address"])
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass
        _live.discard(self)


def _remove_socket(path):
    import stat
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except OSError:
        pass


def start(path, args=(), *, env=None, inherit_env=True, mtls=False, versions=(1,),
          start_timeout=10.0, stop_timeout=5.0, kill_grace=2.0, call_timeout=None,
          max_message_size=DEFAULT_MAX_MESSAGE_SIZE, logger=None, on_stdout=None,
          on_stderr=None, on_stderr_line=None):
    """Starts the plug-in executable `path` (not looked up in PATH) with `args` and connects.

    env: extra variables (a dict), added to this process's environment, or the whole of it
    with inherit_env=False. mtls: mutual TLS with a fresh client certificate. versions: the
    application protocol versions accepted. Times are in seconds: start_timeout until the
    handshake line and the connection, stop_timeout from Shutdown until the exit, kill_grace
    from SIGTERM until SIGKILL, call_timeout the default deadline of each call (None: none).
    max_message_size: the largest message sent or received, in bytes (negative: no limit),
    also passed to the plug-in in QOVA_MAX_MESSAGE_SIZE. logger: where the plug-in's records
    go (default logging.getLogger("qova.plugin")). on_stdout, on_stderr: called with the
    bytes the plug-in's program prints; on_stderr_line with each raw standard-error line.

    Raises StartError (with the time-out, the exit status and the last standard-error lines,
    or the handshake line's fault).
    """
    from ._proto import (grpc_controller_pb2, grpc_stdio_pb2, health_pb2, model_pb2)
    from google.protobuf import empty_pb2
    p = Plugin()
    p._options = {"call_timeout": call_timeout, "stop_timeout": stop_timeout,
                  "kill_grace": kill_grace, "max_message_size": max_message_size}
    p._model_pb2, p._health_pb2, p._controller_pb2 = model_pb2, health_pb2, grpc_controller_pb2
    logger = logger if logger is not None else logging.getLogger("qova.plugin")

    client_cert = client_key = None
    if mtls:
        from . import _tls
        client_cert, client_key = _tls.generate_certificate()
    environment = dict(os.environ) if inherit_env else {}
    extra = dict(env or {})
    environment.update(extra)
    if COOKIE_KEY not in extra:
        environment[COOKIE_KEY] = COOKIE_VALUE
    if "PLUGIN_PROTOCOL_VERSIONS" not in extra:
        environment["PLUGIN_PROTOCOL_VERSIONS"] = ",".join(str(v) for v in versions)
    if mtls:
        environment["PLUGIN_CLIENT_CERT"] = client_cert.decode()
    elif "PLUGIN_CLIENT_CERT" not in extra:
        environment.pop("PLUGIN_CLIENT_CERT", None)
    if "QOVA_MAX_MESSAGE_SIZE" not in extra:
        environment["QOVA_MAX_MESSAGE_SIZE"] = str(max_message_size if max_message_size >= 0
                                                   else -1)

    p.proc = _spawn([path] + list(args), environment)
    _live.add(p)

    def reap():
        rc = p.proc.wait()
        with p._cond:
            p._exit = ExitInfo.from_returncode(rc)
            p._cond.notify_all()

    def program_output(stream, data):
        callback = on_stdout if stream == "stdout" else on_stderr
        if callback is not None:
            callback(data)
        else:
            logger.info("%s", data.decode("utf-8", "replace").rstrip("\n"),
                        extra={"stream": stream})

    def read_stdout():
        def line(raw):
            with p._cond:
                first = not p._stdout_lines
                if len(p._stdout_lines) < 8:
                    p._stdout_lines.append(raw)
                p._cond.notify_all()
            if not first:
                program_output("stdout", raw + b"\n")
        _lines(p.proc.stdout, line)
        with p._cond:
            p._stdout_done = True
            p._cond.notify_all()

    def read_stderr():
        def line(raw):
            if on_stderr_line is not None:
                on_stderr_line(raw.decode("utf-8", "replace"))
            relay_record(logger, raw)
            with p._cond:
                p._tail.append(raw.decode("utf-8", "replace"))
        _lines(p.proc.stderr, line)
        with p._cond:
            p._stderr_done = True
            p._cond.notify_all()

    for target, name in ((reap, "qova-reap"), (read_stdout, "qova-stdout"),
                         (read_stderr, "qova-stderr")):
        t = threading.Thread(target=target, daemon=True, name=name)
        t.start()
        p._threads.append(t)

    def fail(error):
        p._stop()
        raise error

    deadline = time.monotonic() + start_timeout
    with p._cond:
        ready = p._cond.wait_for(lambda: p._stdout_lines or p._stdout_done
                                 or p._exit is not None, max(0.0, deadline - time.monotonic()))
        first = p._stdout_lines[0] if p._stdout_lines else None
    if not ready:
        fail(StartError("timeout waiting for the plugin's handshake line after %d ms"
                        % round(start_timeout * 1000)))
    if first is None:
        with p._cond:
            p._cond.wait_for(lambda: p._exit is not None and p._stderr_done, 2.0)
            status = p._exit.describe() if p._exit else "still running"
            tail = "".join("\n  " + t for t in p._tail)
        fail(StartError("plugin exited before its handshake line (%s)" % status
                        + ("; last standard error lines:" + tail if tail else "")))
    try:
        p.handshake = parse_handshake(first.decode("utf-8", "surrogateescape"),
                                      list(versions), mtls)
    except StartError as e:
        fail(e)

    limit = max_message_size if max_message_size >= 0 else -1
    options = [("grpc.max_receive_message_length", limit),
               ("grpc.max_send_message_length", limit),
               ("grpc.enable_retries", 0)]
    target = "unix:" + p.handshake["address"]
    if mtls:
        from . import _tls
        try:
            server_pem = _tls.field_to_pem(p.handshake["certificate"])
        except ValueError as e:
            fail(StartError(str(e)))
        credentials = grpc.ssl_channel_credentials(root_certificates=server_pem,
                                                   private_key=client_key,
                                                   certificate_chain=client_cert)
        options.append(("grpc.ssl_target_name_override", "localhost"))
        p.channel = grpc.secure_channel(target, credentials, options=options)
    else:
        p.channel = grpc.insecure_channel(target, options=options)

    ser = lambda m: m.SerializeToString()  # noqa: E731
    p._exec = p.channel.unary_unary("/proto.Model/Exec", request_serializer=ser,
                                    response_deserializer=model_pb2.Response.FromString)
    p._health_check = p.channel.unary_unary(
        "/grpc.health.v1.Health/Check", request_serializer=ser,
        response_deserializer=health_pb2.HealthCheckResponse.FromString)
    p._controller_shutdown = p.channel.unary_unary(
        "/plugin.GRPCController/Shutdown", request_serializer=ser,
        response_deserializer=grpc_controller_pb2.Empty.FromString)

    ready = grpc.channel_ready_future(p.channel)
    while True:
        try:
            ready.result(timeout=0.1)
            break
        except grpc.FutureTimeoutError:
            exit = p.exit_info
            if exit is not None:
                ready.cancel()
                fail(StartError("plugin exited while connecting (%s)" % exit.describe()))
            if time.monotonic() > deadline:
                ready.cancel()
                fail(StartError("cannot connect to the plugin at " + target))

    stdio = p.channel.unary_stream("/plugin.GRPCStdio/StreamStdio", request_serializer=ser,
                                   response_deserializer=grpc_stdio_pb2.StdioData.FromString)

    def read_stdio():
        try:
            for chunk in stdio(empty_pb2.Empty(), wait_for_ready=False):
                program_output("stdout" if chunk.channel == 1 else "stderr", chunk.data)
        except grpc.RpcError:
            pass  # the stream ends with the connection

    p._stdio_thread = threading.Thread(target=read_stdio, daemon=True, name="qova-stdio")
    p._stdio_thread.start()
    return p
