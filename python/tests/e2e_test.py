"""The end-to-end cases of the echo plug-in, run from one table against the C++ `user` and the
Python `user.py`: handshake, life cycle, exec, standard streams, TLS, logging, shutdown."""
import base64
import os
import re
import signal
import socket
import ssl
import tempfile
import time
import unittest

import grpc
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec

import qova
from qova._proto import (grpc_broker_pb2, grpc_controller_pb2, grpc_stdio_pb2, health_pb2,
                         model_pb2, reflection_pb2)
from google.protobuf import empty_pb2

from support import PLUGINS, Raw, records, unary, wait_gone

NOTICE = ("This binary is a plugin. These are not meant to be executed directly.\n"
          "Please execute the program that consumes these plugins, which will\n"
          "load any plugins automatically\n")

# (payload, reply bytes or the UNKNOWN status message)
EXEC_CASES = [
    (b'[1,"a<b",null]', b'{"args":[1,"a\\u003cb",null],"name":"add"}'),
    (b"null", b'{"args":null,"name":"add"}'),
    (b"[]", b'{"args":[],"name":"add"}'),
    (b"[9007199254740993, 9223372036854775807]",
     b'{"args":[9007199254740992,9223372036854776000],"name":"add"}'),
    (b"[1.0,1e20,1e21,0.000001,0.0000001,1.5e-10,5e-324,1.7976931348623157e308,-0]",
     b'{"args":[1,100000000000000000000,1e+21,0.000001,1e-7,1.5e-10,5e-324,'
     b'1.7976931348623157e+308,-0],"name":"add"}'),
    (b'["\\t\\b<>&/\x7f\xe2\x80\xa8"]',
     b'{"args":["\\t\\u0008\\u003c\\u003e\\u0026/\x7f\\u2028"],"name":"add"}'),
    (b'["\xff"]', b'{"args":["\xef\xbf\xbd"],"name":"add"}'),
    (b'["\\ud800","\\ud83d\\ude00"]', b'{"args":["\xef\xbf\xbd","\xf0\x9f\x98\x80"],"name":"add"}'),
    (b'[{"b":1,"a":2,"B":3}]', b'{"args":[{"B":3,"a":2,"b":1}],"name":"add"}'),
    (b'[{"a":1,"a":2}]', b'{"args":[{"a":2}],"name":"add"}'),
    (b"[1e-400]", b'{"args":[0],"name":"add"}'),
    (b"[1]  \n", b'{"args":[1],"name":"add"}'),
    (b"{}", "json: cannot unmarshal object into a list of values"),
    (b'"x"', "json: cannot unmarshal string into a list of values"),
    (b"5", "json: cannot unmarshal number into a list of values"),
    (b"true", "json: cannot unmarshal bool into a list of values"),
    (b"", "unexpected end of JSON input"),
    (b"   ", "unexpected end of JSON input"),
    (b"[1] x", "invalid character 'x' after top-level value"),
    (b"[1][2]", "invalid character '[' after top-level value"),
    (b"[1,]", "invalid character ']' looking for beginning of value"),
    (b"[1 2]", "invalid character '2' after array element"),
    (b"[1e400]", "json: cannot unmarshal number 1e400 into a 64-bit float"),
    (b"[1e400,]", "invalid character ']' looking for beginning of value"),
    (b'[{"a" 1}]', "invalid character '1' after object key"),
    (b'[{"a":1 "b"}]', "invalid character '\"' after object key:value pair"),
    (b"[{1}]", "invalid character '1' looking for beginning of object key string"),
    (b'["\x01"]', "invalid character '\\x01' in string literal"),
    (b'["\\q"]', "invalid character 'q' in string escape code"),
    (b'["\\u12x4"]', "invalid character 'x' in \\u hexadecimal character escape"),
    (b"[-x]", "invalid character 'x' in numeric literal"),
    (b"[1.x]", "invalid character 'x' after decimal point in numeric literal"),
    (b"[1ex]", "invalid character 'x' in exponent of numeric literal"),
    (b"[tx]", "invalid character 'x' in literal true (expecting 'r')"),
    (b"[fals]", "invalid character ']' in literal false (expecting 'e')"),
    (b"[nul", "unexpected end of JSON input"),
    (b"\xef\xbb\xbf[]", "invalid character '\xef' looking for beginning of value".encode(
        "latin-1").decode("utf-8", "replace") if False else
     "invalid character '\u00ef' looking for beginning of value"),
    (b"[" * 10000 + b"]" * 10000, None),  # echoed unchanged
    (b"[" * 10001 + b"]" * 10001, "invalid character '[' exceeded max depth"),
]


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def probe_tls(path, identity, highest):
    """Whether a raw TLS client at the socket gets HTTP/2 bytes back: with `identity` (a
    certificate and key pair in PEM, None for none, "plain" for no TLS at all), capped at TLS
    version `highest` (None: no cap)."""
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(10)
    sock.connect(path)
    try:
        if identity == "plain":
            sock.sendall(PREFACE)
            return read_some(sock)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        if highest is not None:
            ctx.maximum_version = highest
        if identity is not None:
            with tempfile.TemporaryDirectory() as folder:
                cert, key = os.path.join(folder, "c.pem"), os.path.join(folder, "k.pem")
                for name, data in ((cert, identity[0]), (key, identity[1])):
                    with open(name, "wb") as f:
                        f.write(data)
                ctx.load_cert_chain(cert, key)
        try:
            with ctx.wrap_socket(sock, server_hostname="localhost") as tls:
                tls.sendall(PREFACE)
                return read_some(tls)
        except (ssl.SSLError, OSError):
            return False
    finally:
        sock.close()


def read_some(sock):
    try:
        return bool(sock.recv(9))  # the server's SETTINGS frame header
    except (ssl.SSLError, OSError):
        return False


class EchoPluginTest(unittest.TestCase):
    """Each test runs its cases against both plug-ins."""

    def each(self):
        for name, exe in PLUGINS:
            with self.subTest(plugin=name):
                yield name, exe

    # --- handshake -------------------------------------------------------------------------

    def test_cookie(self):
        for _, exe in self.each():
            for cookie in (None, "qova-model-1 ", "qova-model-1\n", "x"):
                raw = Raw(exe, QOVA_MODEL_PLUGIN=cookie)
                rc, err = raw.finish()
                self.assertEqual((raw.line, rc, err), ("", 1, NOTICE), cookie)

    def test_versions_and_line(self):
        cases = [(None, ""), ("3,2", ""), ("1, 2", 'server sent invalid plugin version " 2"'),
                 ("x,,1", 'server sent invalid plugin version "x"'
                          'server sent invalid plugin version ""')]
        for _, exe in self.each():
            for versions, message in cases:
                raw = Raw(exe, PLUGIN_PROTOCOL_VERSIONS=versions)
                try:
                    self.assertIsNotNone(raw.path, raw.line)
                    self.assertTrue(os.path.exists(raw.path))
                    rc, err = raw.finish(signal.SIGTERM)
                    self.assertEqual(rc, 0)
                    self.assertTrue(err.startswith(message + '{"@level":"debug","@message":'
                                                   '"plugin address"'), err)
                    self.assertFalse(os.path.exists(raw.path))
                    recs = records(err[len(message):])
                    self.assertEqual(sorted(recs[0]), ["@level", "@message", "@timestamp",
                                                       "address", "network"])
                    self.assertEqual((recs[0]["address"], recs[0]["network"]),
                                     (raw.path, "unix"))
                    self.assertRegex(recs[0]["@timestamp"],
                                     r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)$")
                    self.assertEqual(recs[-1]["@message"],
                                     "plugin received terminate signal, shutting down")
                finally:
                    raw.close()

    def test_missing_tmpdir(self):
        for _, exe in self.each():
            raw = Raw(exe, TMPDIR="/nonexistent-qova-dir")
            rc, err = raw.finish()
            self.assertEqual((raw.line, rc), ("", 0))
            [rec] = records(err)
            self.assertEqual((rec["@level"], rec["@message"]), ("error", "plugin init error"))
            self.assertRegex(rec["error"],
                             r"^open /nonexistent-qova-dir/plugin\d+: no such file or directory$")

    # --- life cycle ------------------------------------------------------------------------

    def test_shutdown_removes_socket_and_exits_zero(self):
        for _, exe in self.each():
            raw = Raw(exe)
            try:
                channel = raw.connect()
                stdio = channel.unary_stream(
                    "/plugin.GRPCStdio/StreamStdio",
                    request_serializer=lambda m: m.SerializeToString(),
                    response_deserializer=grpc_stdio_pb2.StdioData.FromString)(empty_pb2.Empty())
                with self.assertRaises(grpc.RpcError) as cut:
                    unary(channel, "/plugin.GRPCController/Shutdown",
                          grpc_controller_pb2.Empty(), grpc_controller_pb2.Empty)
                self.assertIn(cut.exception.code(), (grpc.StatusCode.UNAVAILABLE,
                                                     grpc.StatusCode.CANCELLED,
                                                     grpc.StatusCode.INTERNAL))
                with self.assertRaises(grpc.RpcError):
                    list(stdio)  # the open stream ends with the connection, empty
                rc, err = raw.finish()
                self.assertEqual(rc, 0)
                self.assertFalse(os.path.exists(raw.path))
                self.assertEqual([r["@message"] for r in records(err)],
                                 ["plugin address"])
                self.assertTrue(all(l.startswith("{") for l in err.splitlines()), err)
            finally:
                raw.close()

    def test_interrupts_are_counted_and_ignored(self):
        for _, exe in self.each():
            raw = Raw(exe)
            try:
                raw.connect()
                for _ in range(2):
                    raw.proc.send_signal(signal.SIGINT)
                    time.sleep(0.3)
                reply = unary(raw.channel, "/proto.Model/Exec",
                              model_pb2.Request(name="x", payload=b"[]"), model_pb2.Response)
                self.assertEqual(reply.response, b'{"args":[],"name":"x"}')
                rc, err = raw.finish(signal.SIGTERM)
                self.assertEqual(rc, 0)
                counts = [r["count"] for r in records(err)
                          if r["@message"] == "plugin received interrupt signal, ignoring"]
                self.assertEqual(counts, [1, 2])
                self.assertIn('"count":1}', err)
            finally:
                raw.close()

    def test_reconnect_after_closing_the_connection(self):
        for _, exe in self.each():
            with qova.start(exe) as p:
                for _ in range(2):
                    ch = grpc.insecure_channel("unix:" + p.address)
                    self.assertEqual(unary(ch, "/proto.Model/Exec", model_pb2.Request(
                        name="a", payload=b"null"), model_pb2.Response).response,
                        b'{"args":null,"name":"a"}')
                    ch.close()

    # --- exec ------------------------------------------------------------------------------

    def test_exec_corpus(self):
        for _, exe in self.each():
            raw = Raw(exe)
            try:
                channel = raw.connect(**{"grpc.max_send_message_length": -1})
                for payload, want in EXEC_CASES:
                    request = model_pb2.Request(name="add", payload=payload)
                    label = payload[:40]
                    if want is None or isinstance(want, bytes):
                        reply = unary(channel, "/proto.Model/Exec", request, model_pb2.Response)
                        expected = want or b'{"args":[' + payload[1:-1] + b'],"name":"add"}'
                        self.assertEqual((reply.response, reply.type), (expected, "map"), label)
                    else:
                        with self.assertRaises(grpc.RpcError) as e:
                            unary(channel, "/proto.Model/Exec", request, model_pb2.Response)
                        self.assertEqual((e.exception.code(), e.exception.details()),
                                         (grpc.StatusCode.UNKNOWN, want), label)
                # The body as bytes: fields in any order, unknown ones ignored, empty body.
                for body, want in ((b"\x12\x02[]\x0a\x01n", b'{"args":[],"name":"n"}'),
                                   (b"\x0a\x01n\x12\x04null\x18\x05",
                                    b'{"args":null,"name":"n"}')):
                    self.assertEqual(unary(channel, "/proto.Model/Exec", body,
                                           model_pb2.Response).response, want)
                with self.assertRaises(grpc.RpcError) as e:
                    unary(channel, "/proto.Model/Exec", b"", model_pb2.Response)
                self.assertEqual(e.exception.details(), "unexpected end of JSON input")
                with self.assertRaises(grpc.RpcError) as e:
                    unary(channel, "/proto.Model/Exec", b"\x0a\x01\xff", model_pb2.Response)
                self.assertEqual(e.exception.code(), grpc.StatusCode.INTERNAL)
                self.assertTrue(e.exception.details().startswith(
                    "grpc: error unmarshalling request: "), e.exception.details())
                big = model_pb2.Request(name="x", payload=b"[" + b" " * 4194304 + b"]")
                with self.assertRaises(grpc.RpcError) as e:
                    unary(channel, "/proto.Model/Exec", big, model_pb2.Response)
                self.assertEqual(e.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
                self.assertRegex(e.exception.details(),
                                 r"^Received message larger than max \(\d+ vs\. 4194304\)$")
            finally:
                raw.close()

    def test_host_side_values(self):
        for _, exe in self.each():
            with qova.start(exe) as p:
                self.assertEqual(p.exec("add", 1, "a<b", None),
                                 {"args": [1.0, "a<b", None], "name": "add"})
                self.assertEqual(p.exec_raw("add"), (b'{"args":null,"name":"add"}', "map"))
                self.assertEqual(p.call("add", []), (b'{"args":[],"name":"add"}', "map"))
                self.assertEqual(p.exec_raw("b", b"\x01\x02", "\udcff")[0],
                                 b'{"args":["AQI=","\xef\xbf\xbd"],"name":"b"}')
                for bad, text in ((float("nan"), "NaN"), (float("inf"), "+Inf"),
                                  (-float("inf"), "-Inf")):
                    with self.assertRaisesRegex(qova.JSONError,
                                                "^json: unsupported value: " + re.escape(text)):
                        p.exec("x", bad)

    # --- standard streams, health, reflection, broker ----------------------------------------

    def test_health_and_reflection(self):
        descriptors = []
        for _, exe in self.each():
            with qova.start(exe) as p:
                self.assertEqual((p.health(), p.health("plugin")), ("SERVING", "SERVING"))
                with self.assertRaises(qova.CallError) as e:
                    p.health("proto.Model")
                self.assertEqual((e.exception.code, str(e.exception)),
                                 (grpc.StatusCode.NOT_FOUND, "unknown service"))
                watch = p.channel.unary_stream(
                    "/grpc.health.v1.Health/Watch",
                    request_serializer=lambda m: m.SerializeToString(),
                    response_deserializer=health_pb2.HealthCheckResponse.FromString)
                for service, want in (("plugin", 1), ("nope", 3)):
                    stream = watch(health_pb2.HealthCheckRequest(service=service))
                    self.assertEqual(next(stream).status, want)
                    stream.cancel()
                reflect = p.channel.stream_stream(
                    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                    request_serializer=lambda m: m.SerializeToString(),
                    response_deserializer=reflection_pb2.ServerReflectionResponse.FromString)
                R = reflection_pb2.ServerReflectionRequest
                answers = list(reflect(iter([
                    R(list_services=""), R(file_containing_symbol="proto.Model"),
                    R(file_containing_symbol="plugin.GRPCStdio"), R(file_by_filename="grpc_stdio.proto"),
                    R(file_by_filename="nope.proto"), R(file_containing_symbol="no.Such"),
                    R(file_by_filename="grpc/health/v1/health.proto")]), timeout=10))
                self.assertEqual([s.name for s in answers[0].list_services_response.service],
                                 ["grpc.health.v1.Health",
                                  "grpc.reflection.v1alpha.ServerReflection",
                                  "plugin.GRPCBroker", "plugin.GRPCController",
                                  "plugin.GRPCStdio", "proto.Model"])
                files = [list(a.file_descriptor_response.file_descriptor_proto) for a in answers]
                descriptors.append(files)
                self.assertEqual([len(f) for f in files[1]], [201])
                self.assertEqual(len(files[2]), 2)  # grpc_stdio.proto, then empty.proto
                self.assertEqual(len(files[3]), 1)  # empty.proto was already sent on this stream
                self.assertEqual(files[2][0], files[3][0])
                for a, text in ((answers[4], "file not found"), (answers[5], "symbol not found")):
                    self.assertEqual((a.error_response.error_code, a.error_response.error_message),
                                     (5, text))
                self.assertEqual(len(files[6]), 1)
        # Both plug-ins serve the very same descriptor bytes.
        self.assertEqual(descriptors[0], descriptors[1])

    def test_broker_stream(self):
        for _, exe in self.each():
            with qova.start(exe) as p:
                start = p.channel.stream_stream(
                    "/plugin.GRPCBroker/StartStream",
                    request_serializer=lambda m: m.SerializeToString(),
                    response_deserializer=grpc_broker_pb2.ConnInfo.FromString)
                info = grpc_broker_pb2.ConnInfo(service_id=5, network="unix", address="/x")
                with self.assertRaises(grpc.RpcError) as e:
                    list(start(iter([info, info]), timeout=10))
                self.assertEqual((e.exception.code(), e.exception.details()),
                                 (grpc.StatusCode.UNKNOWN, "EOF"))
                # Closed for good: a later stream relays nothing and ends at the first message.
                self.assertEqual(list(start(iter([info]), timeout=10)), [])

    # --- TLS -----------------------------------------------------------------------------------

    def test_mutual_tls(self):
        for _, exe in self.each():
            seen = []
            with qova.start(exe, mtls=True, on_stderr_line=seen.append) as p:
                self.assertEqual(p.exec("x"), {"args": None, "name": "x"})
                field = p.handshake["certificate"]
                self.assertNotIn("=", field)
                der = base64.b64decode(field + "=" * (-len(field) % 4))
                cert = x509.load_der_x509_certificate(der)
                self.assertEqual(cert.subject.rfc4514_string(), "CN=localhost,O=qova")
                self.assertIsInstance(cert.public_key().curve, ec.SECP521R1)
                self.assertTrue(cert.extensions.get_extension_for_class(
                    x509.BasicConstraints).value.ca)
                self.assertEqual(cert.extensions.get_extension_for_class(
                    x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName),
                    ["localhost"])
                life = cert.not_valid_after - cert.not_valid_before
                self.assertEqual(life.total_seconds(), 262980 * 3600 + 30)
                # A client without a certificate, and a plain one, are refused.
                plain = grpc.insecure_channel("unix:" + p.address)
                with self.assertRaises(grpc.FutureTimeoutError):
                    grpc.channel_ready_future(plain).result(timeout=1)
                plain.close()
            self.assertIn("configuring server automatic mTLS", seen[0])

    def test_tls_refusals(self):
        """Each refused handshake is one warn record with OpenSSL's reason, and nothing else on
        standard error is plain text (gRPC's own diagnostic lines included)."""
        from qova import _tls
        trusted = _tls.generate_certificate()
        stranger = _tls.generate_certificate()
        cases = [  # (name, client certificate, highest TLS version, refusal reason or None)
            ("trusted, TLS 1.3", trusted, None, None),
            ("untrusted certificate", stranger, None, "certificate verify failed"),
            ("no certificate", None, None, "peer did not return a certificate"),
            ("trusted P-521, TLS 1.2", trusted, ssl.TLSVersion.TLSv1_2, "wrong curve"),
            ("plain HTTP/2", "plain", None, "wrong version number"),
        ]
        for _, exe in self.each():
            raw = Raw(exe, PLUGIN_CLIENT_CERT=trusted[0].decode())
            try:
                self.assertIsNotNone(raw.path, raw.line)
                for name, identity, highest, reason in cases:
                    self.assertEqual(probe_tls(raw.path, identity, highest), reason is None, name)
                rc, err = raw.finish(signal.SIGTERM)
                self.assertEqual(rc, 0)
                lines = err.splitlines()
                self.assertEqual([l for l in lines if not l.startswith("{")], [], err)
                refusals = [r for r in records(err) if r["@message"] == "tls handshake refused"]
                self.assertEqual(sorted(r["error"] for r in refusals),
                                 sorted(c[3] for c in cases if c[3]), err)
                self.assertEqual({r["@level"] for r in refusals}, {"warn"})
                hints = [r["hint"] for r in refusals if "hint" in r]
                self.assertEqual(hints, ["under TLS 1.2 the client certificate must be on P-256; "
                                         "other curves need TLS 1.3"])
            finally:
                raw.close()

    def test_unusable_client_certificate(self):
        for _, exe in self.each():
            raw = Raw(exe, PLUGIN_CLIENT_CERT="no certificate here")
            try:
                self.assertIsNotNone(raw.path, raw.line)
                self.assertNotEqual(raw.line.rstrip("\n").split("|")[5], "")
                rc, err = raw.finish(signal.SIGTERM)
                self.assertEqual(rc, 0)
                recs = records(err)
                self.assertEqual([(r["@level"], r["@message"]) for r in recs[:2]],
                                 [("info", "configuring server automatic mTLS"),
                                  ("error", "client cert provided but failed to parse")])
                self.assertEqual(recs[1]["cert"], "no certificate here")
            finally:
                raw.close()

    # --- logging -----------------------------------------------------------------------------

    def test_model_log_file(self):
        for _, exe in self.each():
            with tempfile.TemporaryDirectory() as folder:
                log = os.path.join(folder, "user.log")
                with open(log, "w") as f:
                    f.write("old record\n")
                lines = []
                with qova.start(exe, env={"QOVA_TEST_PLG_LOG": folder + "/./"},
                                on_stderr_line=lines.append) as p:
                    p.exec("a")
                    p.exec("b", 1)
                with open(log) as f:
                    text = f.read()
                self.assertRegex(text, r'^(\{"@level":"debug","@message":"message from user.Exec",'
                                 r'"@timestamp":"[^"]+"\}\n){2}$')
                self.assertEqual([r["@message"] for r in records("\n".join(lines))],
                                 ["plugin address"])

    def test_records_reach_logging_at_their_levels(self):
        import logging
        for _, exe in self.each():
            logger = logging.getLogger("qova.test." + os.path.basename(exe))
            logger.setLevel(1)
            logger.propagate = False
            got = []
            handler = logging.Handler()
            handler.emit = got.append
            logger.addHandler(handler)
            with qova.start(exe, logger=logger) as p:
                p.exec("a")
            levels = {(r.levelname, r.plugin_record["@message"]) for r in got
                      if hasattr(r, "plugin_record")}
            self.assertIn(("DEBUG", "plugin address"), levels)
            self.assertIn(("DEBUG", "message from user.Exec"), levels)

    def test_sigterm_and_exit_status(self):
        for _, exe in self.each():
            p = qova.start(exe)
            p.signal(signal.SIGTERM)
            self.assertEqual(p.wait(10), qova.host.ExitInfo(False, 0))
            self.assertTrue(wait_gone(p.address))
            with self.assertRaisesRegex(qova.PluginExited, "^plugin exited: exit status 0$"):
                p.exec("x")
            p.shutdown()


if __name__ == "__main__":
    unittest.main()
