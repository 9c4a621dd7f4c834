"""A host written against Python's gRPC library, talking to the `user` plug-in.

Usage: host_interop.py USER_EXECUTABLE MODEL_PROTO_DIR FRAMEWORK_PROTO_DIR SYSTEM_PROTO_DIR COOKIE

It starts the executable as a host would, reads the handshake line, and checks the model call,
health, reflection, the standard-stream service and Shutdown over the wire. Message classes are
generated at run time with protoc; calls use the generic channel API.
"""
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

EXE, MODEL_DIR, FRAMEWORK_DIR, SYSTEM_DIR, COOKIE = sys.argv[1:6]


def generate_modules():
    out = tempfile.mkdtemp(prefix="qova-interop-")
    refl = os.path.join(SYSTEM_DIR, "grpc/reflection/v1alpha/reflection.proto")
    health = os.path.join(SYSTEM_DIR, "grpc/health/v1/health.proto")
    subprocess.run(["protoc", "-I" + MODEL_DIR, "-I" + FRAMEWORK_DIR, "-I" + SYSTEM_DIR,
                    "-I/usr/include", "--python_out=" + out,
                    os.path.join(MODEL_DIR, "model.proto"),
                    os.path.join(FRAMEWORK_DIR, "grpc_controller.proto"),
                    os.path.join(FRAMEWORK_DIR, "grpc_stdio.proto"), refl, health],
                   check=True)
    sys.path.insert(0, out)
    return out


def load(root, relative, name):
    # The health and reflection modules live under a "grpc" folder, which would clash with the
    # grpc package itself; load them by path.
    found = importlib.util.spec_from_file_location(name, os.path.join(root, relative))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


GENERATED = generate_modules()
import model_pb2  # noqa: E402
import grpc_controller_pb2  # noqa: E402
import grpc_stdio_pb2  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402
health_pb2 = load(GENERATED, "grpc/health/v1/health_pb2.py", "qova_health_pb2")
reflection_pb2 = load(GENERATED, "grpc/reflection/v1alpha/reflection_pb2.py",
                      "qova_reflection_pb2")


def unary(channel, path, request, reply_class):
    call = channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=reply_class.FromString)
    return call(request, timeout=10)


class PluginTest(unittest.TestCase):
    def setUp(self):
        env = dict(os.environ)
        env["QOVA_MODEL_PLUGIN"] = COOKIE
        env["PLUGIN_PROTOCOL_VERSIONS"] = "1"
        env["TMPDIR"] = "/tmp"
        env.pop("PLUGIN_CLIENT_CERT", None)
        self.proc = subprocess.Popen([EXE], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.line = self.proc.stdout.readline().decode()
        self.channel = None

    def tearDown(self):
        if self.channel is not None:
            self.channel.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def connect(self):
        self.assertRegex(self.line, r"^1\|1\|unix\|/tmp/plugin[1-9][0-9]{0,9}\|grpc\|\n$")
        self.path = self.line.split("|")[3]
        self.channel = grpc.insecure_channel("unix:" + self.path)
        grpc.channel_ready_future(self.channel).result(timeout=10)

    def test_full_session(self):
        self.connect()

        reply = unary(self.channel, "/proto.Model/Exec",
                      model_pb2.Request(name="add", payload=b'[1,"a<b",null]'),
                      model_pb2.Response)
        self.assertEqual(reply.response, b'{"args":[1,"a\\u003cb",null],"name":"add"}')
        self.assertEqual(reply.type, "map")

        with self.assertRaises(grpc.RpcError) as bad:
            unary(self.channel, "/proto.Model/Exec",
                  model_pb2.Request(name="x", payload=b'{"a":1}'), model_pb2.Response)
        self.assertEqual(bad.exception.code(), grpc.StatusCode.UNKNOWN)

        for service, want in (("", health_pb2.HealthCheckResponse.SERVING),
                              ("plugin", health_pb2.HealthCheckResponse.SERVING)):
            got = unary(self.channel, "/grpc.health.v1.Health/Check",
                        health_pb2.HealthCheckRequest(service=service),
                        health_pb2.HealthCheckResponse)
            self.assertEqual(got.status, want)
        with self.assertRaises(grpc.RpcError) as unknown:
            unary(self.channel, "/grpc.health.v1.Health/Check",
                  health_pb2.HealthCheckRequest(service="proto.Model"),
                  health_pb2.HealthCheckResponse)
        self.assertEqual(unknown.exception.code(), grpc.StatusCode.NOT_FOUND)

        reflect = self.channel.stream_stream(
            "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=reflection_pb2.ServerReflectionResponse.FromString)
        requests = [reflection_pb2.ServerReflectionRequest(list_services=""),
                    reflection_pb2.ServerReflectionRequest(file_containing_symbol="proto.Model")]
        answers = list(reflect(iter(requests), timeout=10))
        self.assertEqual([s.name for s in answers[0].list_services_response.service],
                         ["grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                          "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio",
                          "proto.Model"])
        files = answers[1].file_descriptor_response.file_descriptor_proto
        self.assertEqual(len(files), 1)
        self.assertEqual(len(files[0]), 201)

        stdio = self.channel.unary_stream(
            "/plugin.GRPCStdio/StreamStdio",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=grpc_stdio_pb2.StdioData.FromString)
        stream = stdio(empty_pb2.Empty())
        self.assertTrue(os.path.exists(self.path))

        with self.assertRaises(grpc.RpcError):
            unary(self.channel, "/plugin.GRPCController/Shutdown", grpc_controller_pb2.Empty(),
                  grpc_controller_pb2.Empty)
        # The open stream ends with the connection; it never carried data.
        self.assertEqual(list(_drain(stream)), [])
        self.assertEqual(self.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(self.path))
        for raw in self.proc.stderr.read().decode().splitlines():
            self.assertTrue(raw.startswith("{") and raw.endswith("}"), raw)


class KilledHostTest(unittest.TestCase):
    """A Python host that is killed without calling Shutdown: the plug-in notices and ends."""

    HOST = (
        "import os, subprocess, sys, time\n"
        "p = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE)\n"
        "line = p.stdout.readline().decode()\n"
        "print(p.pid, line.split('|')[3], flush=True)\n"
        "time.sleep(600)\n")

    def test_plugin_ends_when_its_host_is_killed(self):
        env = dict(os.environ, QOVA_MODEL_PLUGIN=COOKIE, TMPDIR="/tmp")
        env.pop("PLUGIN_CLIENT_CERT", None)
        host = subprocess.Popen([sys.executable, "-c", self.HOST, EXE], env=env,
                                stdout=subprocess.PIPE)
        pid, path = host.stdout.readline().decode().split()
        pid = int(pid)
        try:
            self.assertTrue(os.path.exists(path))
            host.kill()
            host.wait()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and _running(pid):
                time.sleep(0.05)
            self.assertFalse(_running(pid), "the plug-in outlived its host")
            self.assertFalse(os.path.exists(path), "socket file left behind")
        finally:
            if _running(pid):
                os.kill(pid, signal.SIGKILL)
            host.stdout.close()


def _running(pid):
    """True while `pid` exists and is not a zombie (whoever adopted it may be slow to reap)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _drain(stream):
    try:
        for item in stream:
            yield item
    except grpc.RpcError:
        return


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
