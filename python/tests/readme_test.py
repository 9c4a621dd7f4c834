"""The README's Python host and plug-in, run as they are printed."""
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

from support import USER_EXE

README = os.environ["QOVA_README"]


def blocks():
    with open(README) as f:
        text = f.read()
    section = text[text.index("## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


class ReadmeTest(unittest.TestCase):
    def test_host_and_plugin(self):
        host, plugin = blocks()
        with tempfile.TemporaryDirectory() as folder:
            host_py = os.path.join(folder, "host.py")
            plugin_py = os.path.join(folder, "plugin.py")
            with open(host_py, "w") as f:
                f.write(host)
            with open(plugin_py, "w") as f:
                f.write(plugin)
            os.chmod(plugin_py, stat.S_IRWXU)
            out = subprocess.run([sys.executable, host_py, USER_EXE], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.splitlines(), [
                "{'args': [1.0, 'a<b', None], 'name': 'add'}",
                "(b'{\"args\":null,\"name\":\"add\"}', 'map')",
                "json: unsupported value: NaN"])
            # The plug-in, called by the same host code.
            probe = ("import sys, qova\n"
                     "with qova.start(sys.argv[1]) as p:\n"
                     "    print(p.exec('sum', 1, 2.5), p.exec('greet', 'you'))\n"
                     "    try:\n        p.exec('other')\n"
                     "    except qova.ModelError as e:\n        print(e)\n")
            out = subprocess.run([sys.executable, "-c", probe, plugin_py], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.splitlines(),
                             ["3.5 {'greeting': 'hello you'}", "unknown operation other"])


if __name__ == "__main__":
    unittest.main()
