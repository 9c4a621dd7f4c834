"""qova for Python: hosts that start and call model plug-ins, and models served as plug-ins.

    import qova
    with qova.start("/usr/libexec/qova/user") as plugin:
        print(plugin.exec("add", 1, "a<b", None))

    qova.serve(lambda name, args: {"name": name, "args": args})
"""


class Response:
    """A model's raw answer: the result bytes and their type tag."""

    __slots__ = ("data", "type")

    def __init__(self, data, type):
        self.data = bytes(data)
        self.type = type

    def __eq__(self, other):
        return isinstance(other, Response) and (self.data, self.type) == (other.data, other.type)

    def __repr__(self):
        return "Response(%r, %r)" % (self.data, self.type)


from .errors import (CallError, DeadlineExceeded, Error, ModelError,  # noqa: E402
                     PluginExited, StartError)
from .jsontext import JSONError  # noqa: E402
from .logrecords import Logger, TRACE, DEBUG, INFO, WARN, ERROR  # noqa: E402


def start(path, *args, **options):
    """Starts the plug-in executable at `path` and connects; see qova.host.start."""
    from . import host
    return host.start(path, *args, **options)


def serve(model):
    """Serves `model` as this process's plug-in; see qova.plugin.serve. Never returns."""
    from . import plugin
    plugin.serve(model)


def model_log_output():
    """Where a plug-in's model writes its records: a descriptor of user.log in the folder
    QOVA_TEST_PLG_LOG names (created or emptied), else 2 (standard error)."""
    from . import plugin
    return plugin.model_log_output()


__all__ = ["start", "serve", "Response", "Error", "StartError", "PluginExited",
           "DeadlineExceeded", "ModelError", "CallError", "JSONError", "Logger",
           "model_log_output", "TRACE", "DEBUG", "INFO", "WARN", "ERROR"]
