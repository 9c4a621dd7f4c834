"""The plug-in half of the protocol, for a model written in Python: qova.serve(model).

serve() checks the cookie, negotiates the version, opens the socket, sets up automatic mutual
TLS when the host asks for it, registers the model with the framework services (health,
reflection, broker, controller, standard streams), writes the handshake line, captures what the
program prints, serves until the host calls Shutdown (or sends SIGTERM, or dies) and ends the
process with the status a host expects.
"""
import ctypes
import io
import os
import random
import signal
import sys
import threading
import time

from . import _stderr, jsontext, logrecords, response as _response

COOKIE_KEY = "QOVA_MODEL_PLUGIN"
COOKIE_VALUE = "qova-model-1"
APP_VERSION = 1
_NOTICE = (b"This binary is a plugin. These are not meant to be executed directly.\n"
           b"Please execute the program that consumes these plugins, which will\n"
           b"load any plugins automatically\n")
_SERVICES = ("grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
             "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio", "proto.Model")
_CHUNK = 1024
_READ = 4096


def _errno_text(e):
    text = os.strerror(e.errno) if getattr(e, "errno", None) else str(e)
    return text[:1].lower() + text[1:]


def _write_fd(fd, data):
    while data:
        try:
            n = os.write(fd, data)
        except InterruptedError:
            continue
        except OSError:
            return
        data = data[n:]


def model_log_output():
    """Where a model's own records go: the file user.log in QOVA_TEST_PLG_LOG (created or
    emptied) when that is set and usable, else descriptor 2."""
    folder = os.environ.get("QOVA_TEST_PLG_LOG", "")
    if not folder:
        return 2
    path = os.path.normpath(folder + "/user.log")
    if path.startswith("//"):
        path = "/" + path.lstrip("/")
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    except OSError:
        return 2


def _negotiate():
    raw = os.environ.get("PLUGIN_PROTOCOL_VERSIONS", "")
    versions = []
    if raw:
        for piece in raw.split(","):
            body = piece[1:] if piece[:1] in ("+", "-") else piece
            if body and body.isascii() and body.isdigit():
                v = int(piece)
                if -2**63 <= v < 2**63:
                    versions.append(v)
                    continue
            _write_fd(2, ("server sent invalid plugin version "
                          + jsontext.quote_text(piece)).encode("utf-8", "surrogateescape"))
    # One offered version: it is the answer whether or not the host lists it.
    return APP_VERSION


def _max_message_size():
    raw = os.environ.get("QOVA_MAX_MESSAGE_SIZE", "")
    try:
        n = int(raw, 10) if raw.strip() == raw else None
    except ValueError:
        n = None
    if n is None:
        return None
    return -1 if n < 0 else min(n, 2**31 - 1)


def _open_listener():
    folder = os.environ.get("TMPDIR") or "/tmp"
    prefix = folder if folder.endswith("/") else folder + "/"
    rng = random.SystemRandom()
    for attempt in range(10000):
        path = prefix + "plugin%d" % rng.getrandbits(32)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            if attempt + 1 < 10000:
                continue
            raise RuntimeError("open %s: file exists" % path) from None
        except OSError as e:
            raise RuntimeError("open %s: %s" % (path, _errno_text(e))) from None
        os.close(fd)
        break
    try:
        os.unlink(path)
    except OSError as e:
        raise RuntimeError("remove %s: %s" % (path, _errno_text(e))) from None
    if len(path.encode()) >= 108:
        raise RuntimeError("listen unix %s: bind: invalid argument" % path)
    return path


class _Capture:
    """One capture pipe: a copying thread reads it and hands each chunk to exactly one open
    StreamStdio call, waiting until one takes it (no queue beyond the pipe)."""

    def __init__(self, stdio, read_fd, channel, log):
        self.stdio = stdio
        self.fd = read_fd
        self.channel = channel
        self.log = log
        self.chunk = None  # offered, not yet taken
        self.buffered = 0  # bytes of the last pipe read not yet offered
        threading.Thread(target=self._copy, daemon=True, name="qova-stdio").start()

    def _copy(self):
        cond = self.stdio.cond
        while True:
            try:
                data = os.read(self.fd, _READ)
            except InterruptedError:
                continue
            except OSError as e:
                self.log.warn("error copying stdio data, stopping copy", "err", _errno_text(e))
                return
            if not data:
                self.log.debug("stdio EOF, exiting copy loop")
                return
            with cond:
                self.buffered = len(data)
                for i in range(0, len(data), _CHUNK):
                    self.chunk = data[i:i + _CHUNK]
                    self.buffered -= len(self.chunk)
                    cond.notify_all()
                    while self.chunk is not None:
                        cond.wait()

    def pending(self):
        import fcntl
        import termios
        try:
            waiting = int.from_bytes(fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"),
                                     "little")
        except OSError:
            waiting = 0
        return waiting + self.buffered + (0 if self.chunk is None else 1)


class _Stdio:
    def __init__(self, log, out_fd, err_fd):
        self.cond = threading.Condition()
        self.open_calls = 0
        self.taken = 0
        self.pipes = [_Capture(self, out_fd, 1, log), _Capture(self, err_fd, 2, log)]

    def stream(self, request, context):
        from ._proto import grpc_stdio_pb2
        cond = self.cond
        context.add_callback(lambda: self._wake())
        # The response headers go out at once: they tell the host that its stream is open here,
        # so that what is printed from then on reaches it even if Shutdown comes first.
        context.send_initial_metadata(())
        with cond:
            self.open_calls += 1
        try:
            while True:
                with cond:
                    while True:
                        if not context.is_active():
                            return
                        ready = [p for p in self.pipes if p.chunk is not None]
                        if ready:
                            pipe = random.choice(ready)
                            chunk, pipe.chunk = pipe.chunk, None
                            self.taken += 1
                            cond.notify_all()
                            break
                        cond.wait()
                yield grpc_stdio_pb2.StdioData(channel=pipe.channel, data=chunk)
        finally:
            with cond:
                self.open_calls -= 1

    def _wake(self):
        with self.cond:
            self.cond.notify_all()

    def drain(self, idle_limit=1.0):
        """Waits while captured output is still being taken by open calls: until nothing is
        left, no call is open, or `idle_limit` seconds pass without a chunk taken."""
        with self.cond:
            last, since = self.taken, time.monotonic()
            while self.open_calls and any(p.pending() for p in self.pipes):
                if self.taken != last:
                    last, since = self.taken, time.monotonic()
                left = idle_limit - (time.monotonic() - since)
                if left <= 0:
                    return
                self.cond.wait(min(left, 0.02))


class _Broker:
    """The broker stream's plug-in side: messages kept 5 s for a connection request under the
    same id (this plug-in makes none); closed for good when any broker stream ends."""

    def __init__(self):
        self.lock = threading.Lock()
        self.closed = False
        self.pending = {}

    def receive(self, info):
        with self.lock:
            if info.service_id in self.pending:
                return
            self.pending[info.service_id] = info
        timer = threading.Timer(5.0, self._expire, (info.service_id, info))
        timer.daemon = True
        timer.start()

    def _expire(self, service_id, info):
        with self.lock:
            if self.pending.get(service_id) is info:
                del self.pending[service_id]

    def stream(self, request_iterator, context):
        import grpc
        if self.closed:
            try:
                next(request_iterator)
            except (StopIteration, grpc.RpcError, Exception):
                pass
            return
        try:
            for info in request_iterator:
                if self.closed:
                    return
                self.receive(info)
        except grpc.RpcError:
            self.closed = True
            return
        except Exception:
            self.closed = True
            return
        self.closed = True
        if context.is_active():
            context.abort(grpc.StatusCode.UNKNOWN, "EOF")
        yield  # a generator: the stream sends nothing


def _json_name(name):
    parts = name.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


def _with_json_names(serialized):
    """A file descriptor as the C++ registry holds it: every field with its JSON name."""
    from google.protobuf import descriptor_pb2
    proto = descriptor_pb2.FileDescriptorProto.FromString(serialized)
    todo = list(proto.message_type)
    while todo:
        m = todo.pop()
        for f in list(m.field) + list(m.extension):
            if not f.HasField("json_name"):
                f.json_name = _json_name(f.name)
        todo.extend(m.nested_type)
    for f in proto.extension:
        if not f.HasField("json_name"):
            f.json_name = _json_name(f.name)
    return proto.SerializeToString()


def _wait_cancelled(context):
    done = threading.Event()
    if not context.add_callback(done.set):
        return
    while context.is_active() and not done.wait(1.0):
        pass


class _Server:
    def __init__(self, model, log, stdio, tls, max_size):
        import grpc
        from concurrent import futures
        from ._proto import (grpc_broker_pb2, grpc_controller_pb2, grpc_stdio_pb2,
                             health_pb2, model_pb2, reflection_pb2)
        from google.protobuf import empty_pb2
        self.model = model
        self.log = log
        self.stdio = stdio
        self.broker = _Broker()
        self.done = threading.Event()
        self.stopping = threading.Lock()
        self.stop_started = False
        self.path = None
        options = [("grpc.so_reuseport", 0)]
        if max_size is not None:
            options += [("grpc.max_receive_message_length", max_size),
                        ("grpc.max_send_message_length", max_size)]
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=256,
                                                             thread_name_prefix="qova-call"),
                                  options=options)
        self.tls = tls
        ser = lambda m: m.SerializeToString()  # noqa: E731
        h = grpc.method_handlers_generic_handler
        self.server.add_generic_rpc_handlers((
            h("grpc.health.v1.Health", {
                "Check": grpc.unary_unary_rpc_method_handler(
                    self._check, health_pb2.HealthCheckRequest.FromString, ser),
                "Watch": grpc.unary_stream_rpc_method_handler(
                    self._watch, health_pb2.HealthCheckRequest.FromString, ser)}),
            h("grpc.reflection.v1alpha.ServerReflection", {
                "ServerReflectionInfo": grpc.stream_stream_rpc_method_handler(
                    self._reflect, reflection_pb2.ServerReflectionRequest.FromString, ser)}),
            h("plugin.GRPCBroker", {
                "StartStream": grpc.stream_stream_rpc_method_handler(
                    self.broker.stream, grpc_broker_pb2.ConnInfo.FromString, ser)}),
            h("plugin.GRPCController", {
                "Shutdown": grpc.unary_unary_rpc_method_handler(
                    self._shutdown, grpc_controller_pb2.Empty.FromString, ser)}),
            h("plugin.GRPCStdio", {
                "StreamStdio": grpc.unary_stream_rpc_method_handler(
                    stdio.stream, empty_pb2.Empty.FromString, ser)}),
            h("proto.Model", {
                "Exec": grpc.unary_unary_rpc_method_handler(self._exec, None, ser)}),
        ))
        self._health = health_pb2
        self._model_pb2 = model_pb2
        self._reflection_pb2 = reflection_pb2

    # --- services ------------------------------------------------------------------------------

    def _exec(self, body, context):
        import grpc
        from google.protobuf.message import DecodeError
        try:
            request = self._model_pb2.Request.FromString(body)
        except DecodeError as e:
            reason = str(e)
            if "utf-8" in reason.lower() or "utf8" in reason.lower():
                reason = "string field contains invalid UTF-8"
            context.abort(grpc.StatusCode.INTERNAL, "grpc: error unmarshalling request: " + reason)
        try:
            args = jsontext.decode_list(request.payload)
        except jsontext.JSONError as e:
            context.abort(grpc.StatusCode.UNKNOWN, str(e))
        try:
            answer = self.model(request.name, args)
            data, tag = _response.tag_value(answer)
        except Exception as e:  # the model's own error, its text unchanged
            context.abort(grpc.StatusCode.UNKNOWN, str(e))
        return self._model_pb2.Response(response=data, type=tag)

    def _check(self, request, context):
        import grpc
        if request.service not in ("", "plugin"):
            context.abort(grpc.StatusCode.NOT_FOUND, "unknown service")
        return self._health.HealthCheckResponse(status=self._health.HealthCheckResponse.SERVING)

    def _watch(self, request, context):
        r = self._health.HealthCheckResponse
        yield r(status=r.SERVING if request.service in ("", "plugin") else r.SERVICE_UNKNOWN)
        _wait_cancelled(context)

    def _reflect(self, request_iterator, context):
        from google.protobuf import descriptor_pool
        pb = self._reflection_pb2
        pool = descriptor_pool.Default()
        sent = set()

        def with_deps(fd, out):
            # The file asked for, then its imports not yet sent on this stream.
            todo = [fd]
            while todo:
                f = todo.pop(0)
                if f.name in sent and f is not fd:
                    continue
                sent.add(f.name)
                out.append(_with_json_names(f.serialized_pb))
                todo.extend(f.dependencies)

        for req in request_iterator:
            resp = pb.ServerReflectionResponse(valid_host=req.host, original_request=req)
            kind = req.WhichOneof("message_request")
            files = []
            error = None
            try:
                if kind == "list_services":
                    resp.list_services_response.service.extend(
                        pb.ServiceResponse(name=n) for n in _SERVICES)
                elif kind == "file_by_filename":
                    error = "file not found"
                    with_deps(pool.FindFileByName(req.file_by_filename), files)
                elif kind == "file_containing_symbol":
                    error = "symbol not found"
                    with_deps(pool.FindFileContainingSymbol(req.file_containing_symbol), files)
                elif kind == "file_containing_extension":
                    error = "extension not found"
                    ext = req.file_containing_extension
                    msg = pool.FindMessageTypeByName(ext.containing_type)
                    field = pool.FindExtensionByNumber(msg, ext.extension_number)
                    with_deps(field.file, files)
                elif kind == "all_extension_numbers_of_type":
                    error = "type not found"
                    msg = pool.FindMessageTypeByName(req.all_extension_numbers_of_type)
                    resp.all_extension_numbers_response.base_type_name = msg.full_name
                    resp.all_extension_numbers_response.extension_number.extend(
                        f.number for f in pool.FindAllExtensions(msg))
                else:
                    raise KeyError(kind)
                if files:
                    resp.file_descriptor_response.file_descriptor_proto.extend(files)
            except KeyError:
                resp = pb.ServerReflectionResponse(valid_host=req.host, original_request=req)
                resp.error_response.error_code = 5 if error else 12
                resp.error_response.error_message = error or "request type not supported"
            yield resp

    def _shutdown(self, request, context):
        self.begin_stop()
        # The reply never arrives: the call is cut off with the others.
        _wait_cancelled(context)
        return request

    # --- life ----------------------------------------------------------------------------------

    def listen(self, path):
        import grpc
        target = "unix:" + path
        if self.tls is None:
            port = self.server.add_insecure_port(target)
        else:
            cert_pem, key_pem, trust = self.tls
            creds = grpc.ssl_server_credentials([(key_pem, cert_pem)],
                                                root_certificates=trust,
                                                require_client_auth=True)
            port = self.server.add_secure_port(target, creds)
        if not port:
            raise RuntimeError("listen unix %s: bind failed" % path)
        self.path = path

    def begin_stop(self):
        with self.stopping:
            if self.stop_started:
                return
            self.stop_started = True
        threading.Thread(target=self._stop, daemon=True, name="qova-stop").start()

    def _stop(self):
        began = time.monotonic()
        # No new connections or calls from here on; everything left is cut off within 2 s.
        self.server.stop(2.0)
        self.remove_socket()
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        self.stdio.drain()
        # Closing a connection under bytes its host has not read yet can cost the host those
        # bytes (its next write fails and it drops the connection), so wait until it has read.
        _wait_until_read(self.path, stalled=1.0, limit=max(0.0, 2.0 - (time.monotonic() - began)))
        self.server.stop(None)
        self.done.set()

    def remove_socket(self):
        if self.path:
            try:
                os.unlink(self.path)
            except OSError:
                pass


_SIOCOUTQ = 0x5411  # what a socket's peer has not read yet, as the kernel counts it


def _unread(path):
    """What this process sent on connections accepted from the Unix socket at `path` and their
    peers have not read yet (0 exactly when they have read everything)."""
    import fcntl
    import socket
    import stat
    import struct
    total = 0
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return 0
    for name in names:
        try:
            fd = int(name)
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                continue
            sock = socket.socket(fileno=os.dup(fd))
        except (ValueError, OSError):
            continue
        try:
            if (sock.family == socket.AF_UNIX and
                    not sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and
                    sock.getsockname() == path):
                queued = fcntl.ioctl(sock.fileno(), _SIOCOUTQ, struct.pack("i", 0))
                total += struct.unpack("i", queued)[0]
        except OSError:
            pass
        finally:
            sock.close()
    return total


def _wait_until_read(path, stalled, limit):
    if not path:
        return
    began = time.monotonic()
    progress, last = began, _unread(path)
    while last > 0:
        time.sleep(0.001)
        now = time.monotonic()
        unread = _unread(path)
        if unread < last:
            progress = now
        last = unread
        if now - began >= limit or now - progress >= stalled:
            return


_PR_SET_PDEATHSIG = 1


def _ask_parent_death_signal(signum):
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signum, 0, 0, 0)
    except Exception:
        pass


_PARENT = os.getppid()


def serve(model):
    """Serves `model` as this process's model plug-in and ends the process.

    `model` is a callable model(name, args) or an object with exec(name, args): `name` is the
    call's operation name, `args` the decoded argument list (a list, or None when the host gave
    no arguments; every number a float, every object a dict). It answers with a value (a dict
    is sent tagged "map", a list "array", a str "string", an int "int", a float "float", bytes
    untouched, a qova.Response as it is) or raises to answer with an error, whose str() the
    host receives. Never returns.
    """
    call = model if callable(model) and not hasattr(model, "exec") else model.exec
    if os.environ.get(COOKIE_KEY, "") != COOKIE_VALUE:
        _write_fd(2, _NOTICE)
        os._exit(1)
    _negotiate()

    # From here on, gRPC's plain-text diagnostics on descriptor 2 reach the host as records.
    try:
        relay = _stderr.Relay()
    except OSError as e:
        _write_fd(2, ("Error preparing plugin: %s\n" % _errno_text(e)).encode())
        os._exit(1)

    def end(status):
        relay.finish()
        os._exit(status)

    state = {"terminate": False, "server": None, "interrupts": 0}
    log = logrecords.Logger(logrecords.TRACE)

    def on_term(signum, frame):
        server = state["server"]
        if server is None:
            state["terminate"] = True
            return
        if signum == signal.SIGTERM:
            log.info("plugin received terminate signal, shutting down")
        server.begin_stop()

    parent_signal = signal.SIGRTMIN + 2

    def on_parent(signum, frame):
        if os.getppid() == _PARENT:
            return  # only the thread that started us ended
        log.info("host process exited, shutting down", "parent", _PARENT)
        server = state["server"]
        if server is None:
            state["terminate"] = True
        else:
            server.begin_stop()

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(parent_signal, on_parent)
    _ask_parent_death_signal(parent_signal)
    if os.getppid() != _PARENT:
        on_parent(parent_signal, None)

    try:
        path = _open_listener()
    except RuntimeError as e:
        log.error("plugin init error", "error", str(e))
        end(0)

    tls = None
    field = ""
    client_cert = os.environ.get("PLUGIN_CLIENT_CERT", "")
    if client_cert:
        from . import _tls
        log.info("configuring server automatic mTLS")
        trust = _tls.trusted_certificates(client_cert)
        if not trust:
            log.error("client cert provided but failed to parse", "cert", client_cert)
        try:
            cert_pem, key_pem = _tls.generate_certificate()
        except Exception as e:
            log.error("failed to generate client certificate", "error", str(e))
            end(1)
        try:
            field = _tls.handshake_field(cert_pem)
        except Exception as e:
            log.error("failed to parse client certificate", "error", str(e))
            end(1)
        # With no usable certificate, trusting only our own (whose key no host has) lets no
        # host connect.
        tls = (cert_pem, key_pem, b"".join(trust) if trust else cert_pem)

    try:
        out_r, out_w = os.pipe2(os.O_CLOEXEC)
        err_r, err_w = os.pipe2(os.O_CLOEXEC)
    except OSError as e:
        _write_fd(relay.original, ("Error preparing plugin: %s\n" % _errno_text(e)).encode())
        end(1)

    try:
        stdio = _Stdio(log, out_r, err_r)
        server = _Server(call, log, stdio, tls, _max_message_size())
        server.listen(path)
        server.server.start()
    except Exception as e:
        log.error("protocol init", "error", str(e))
        try:
            os.unlink(path)
        except OSError:
            pass
        end(0)

    if state["terminate"]:
        server.server.stop(None)
        server.remove_socket()
        end(0)
    state["server"] = server

    log.debug("plugin address", "network", "unix", "address", path)
    _write_fd(1, ("%d|%d|unix|%s|grpc|%s\n" % (1, APP_VERSION, path, field)).encode())

    def on_interrupt(signum, frame):
        state["interrupts"] += 1
        log.trace("plugin received interrupt signal, ignoring", "count", state["interrupts"])

    signal.signal(signal.SIGINT, on_interrupt)

    # From here on what the program prints goes to the host through StreamStdio: Python's own
    # streams write to the pipes, and descriptor 1 (for C code and child processes) becomes a
    # copy of the standard-output pipe. The host's standard-output pipe stays open, unused.
    keep_stdout = os.dup(1)  # noqa: F841
    os.dup2(out_w, 1)
    sys.stdout = io.TextIOWrapper(io.FileIO(out_w, "w", closefd=False), encoding="utf-8",
                                  errors="surrogateescape", line_buffering=True,
                                  write_through=True)
    sys.stderr = io.TextIOWrapper(io.FileIO(err_w, "w", closefd=False), encoding="utf-8",
                                  errors="backslashreplace", line_buffering=True,
                                  write_through=True)

    while not server.done.wait(0.5):
        pass
    server.remove_socket()
    end(0)
