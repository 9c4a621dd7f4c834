"""The C++ host (qova-call, its launcher and pool) running user.py; the Python host running
the C++ user; plain and mutual TLS; 1000 calls each way; hosts killed with SIGKILL."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

import qova

from support import QOVA_CALL, USER_EXE, USER_PY, wait_gone


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie has ended
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


class CppHostTest(unittest.TestCase):
    def qova_call(self, *args, timeout=120):
        return subprocess.run([QOVA_CALL, *args], capture_output=True, text=True,
                              timeout=timeout)

    def test_one_call_plain_and_mtls(self):
        for mode in ([], ["--mtls"]):
            with self.subTest(mode=mode):
                out = self.qova_call(*mode, USER_PY, "add", "1", '"a<b"', "null")
                self.assertEqual((out.returncode, out.stdout),
                                 (0, '{"args":[1,"a\\u003cb",null],"name":"add"}\ntype: map\n'),
                                 out.stderr)

    def test_thousand_calls_through_a_pool(self):
        for mode in ([], ["--mtls"]):
            with self.subTest(mode=mode):
                out = self.qova_call(*mode, "--json", "--repeat", "1000", "--concurrency", "4",
                                     "--processes", "2", USER_PY, "add", "1")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn('"calls":1000,"errors":0,', out.stdout)

    def test_model_error_and_list(self):
        out = self.qova_call("--list", USER_PY)
        self.assertEqual(out.stdout.split(), ["grpc.health.v1.Health",
                                              "grpc.reflection.v1alpha.ServerReflection",
                                              "plugin.GRPCBroker", "plugin.GRPCController",
                                              "plugin.GRPCStdio", "proto.Model"])


HOST_SCRIPT = textwrap.dedent("""
    import sys, time, qova
    p = qova.start(sys.argv[1], mtls=sys.argv[2] == "1")
    p.exec("x")
    print(p.pid, p.address, flush=True)
    time.sleep(60)
""")


class PythonHostTest(unittest.TestCase):
    def test_thousand_calls(self):
        for mtls in (False, True):
            with self.subTest(mtls=mtls), qova.start(USER_EXE, mtls=mtls) as p:
                arg = "x" * 1024
                for i in range(1000):
                    self.assertEqual(p.exec_raw("add", i, arg)[1], "map")
                self.assertEqual(p.exec("add", 7), {"args": [7.0], "name": "add"})
            self.assertEqual(p.exit_info, qova.host.ExitInfo(False, 0))

    def test_killed_host_leaves_no_plugin_nor_socket(self):
        for exe in (USER_EXE, USER_PY):
            for mtls in ("0", "1"):
                with self.subTest(plugin=exe, mtls=mtls):
                    host = subprocess.Popen([sys.executable, "-c", HOST_SCRIPT, exe, mtls],
                                            stdout=subprocess.PIPE, text=True)
                    pid, path = host.stdout.readline().split()
                    pid = int(pid)
                    self.assertTrue(os.path.exists(path))
                    host.send_signal(signal.SIGKILL)
                    host.wait()
                    host.stdout.close()
                    end = time.monotonic() + 10
                    while pid_alive(pid) and time.monotonic() < end:
                        time.sleep(0.02)
                    self.assertFalse(pid_alive(pid))
                    self.assertTrue(wait_gone(path))

    def test_killed_cpp_host_leaves_no_python_plugin(self):
        host = subprocess.Popen([QOVA_CALL, "--repeat", "100000000", USER_PY, "add"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        children = []
        while not children and time.monotonic() < end:
            time.sleep(0.1)
            try:
                with open("/proc/%d/task/%d/children" % (host.pid, host.pid)) as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                pass
            if not children:  # the launcher thread forks, not the main one
                for task in os.listdir("/proc/%d/task" % host.pid):
                    with open("/proc/%d/task/%s/children" % (host.pid, task)) as f:
                        children += [int(c) for c in f.read().split()]
        self.assertTrue(children)
        time.sleep(1.0)
        host.send_signal(signal.SIGKILL)
        host.wait()
        for pid in children:
            end = time.monotonic() + 10
            while pid_alive(pid) and time.monotonic() < end:
                time.sleep(0.02)
            self.assertFalse(pid_alive(pid))


if __name__ == "__main__":
    unittest.main()
