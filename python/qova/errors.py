"""The exceptions of the qova package; their texts are the C++ launcher's."""


class Error(Exception):
    """Every error this package raises."""


class StartError(Error):
    """The plug-in could not be started, did not give a usable handshake line, or could not be
    reached."""


class PluginExited(Error):
    """The plug-in has ended: `exit` says how (an ExitInfo)."""

    def __init__(self, message, exit=None):
        super().__init__(message)
        self.exit = exit


class CallError(Error):
    """A call failed in gRPC: `code` is the grpc.StatusCode, `details` its message."""

    def __init__(self, message, code=None, details=None):
        super().__init__(message)
        self.code = code
        self.details = message if details is None else details


class DeadlineExceeded(CallError):
    """No reply within the call's time-out."""


class ModelError(CallError):
    """The model answered with its own error; str() is its text, unchanged."""
