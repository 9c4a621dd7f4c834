"""Generates the protocol modules of the qova package into OUT/qova/_proto at build time.

Usage: gen_stubs.py OUT MODEL_PROTO_DIR FRAMEWORK_PROTO_DIR SYSTEM_PROTO_DIR PROTOC PLUGIN

Each .proto keeps the file name the C++ side registers it under ("model.proto",
"grpc/health/v1/health.proto", "reflection/grpc_reflection_v1alpha/reflection.proto"), so the
reflection service names them alike; the modules themselves are flattened into one package and
their imports made relative, so nothing clashes with the grpc package.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

out, model_dir, framework_dir, system_dir, protoc, plugin = sys.argv[1:7]
package = os.path.join(out, "qova", "_proto")

with tempfile.TemporaryDirectory() as work:
    roots = os.path.join(work, "roots")
    for src, rel in ((os.path.join(model_dir, "model.proto"), "model.proto"),
                     (os.path.join(framework_dir, "grpc_broker.proto"), "grpc_broker.proto"),
                     (os.path.join(framework_dir, "grpc_controller.proto"), "grpc_controller.proto"),
                     (os.path.join(framework_dir, "grpc_stdio.proto"), "grpc_stdio.proto"),
                     (os.path.join(system_dir, "grpc/health/v1/health.proto"),
                      "grpc/health/v1/health.proto"),
                     (os.path.join(system_dir, "grpc/reflection/v1alpha/reflection.proto"),
                      "reflection/grpc_reflection_v1alpha/reflection.proto")):
        os.makedirs(os.path.dirname(os.path.join(roots, rel)), exist_ok=True)
        shutil.copyfile(src, os.path.join(roots, rel))
    files = ["model.proto", "grpc_broker.proto", "grpc_controller.proto", "grpc_stdio.proto",
             "grpc/health/v1/health.proto",
             "reflection/grpc_reflection_v1alpha/reflection.proto"]
    gen = os.path.join(work, "gen")
    os.makedirs(gen)
    subprocess.run([protoc, "-I" + roots, "-I/usr/include", "--python_out=" + gen,
                    "--grpc_python_out=" + gen, "--plugin=protoc-gen-grpc_python=" + plugin]
                   + files, check=True)
    if os.path.isdir(package):
        shutil.rmtree(package)
    os.makedirs(package)
    modules = []
    for f in files:
        stem = f[:-len(".proto")]
        for suffix in ("_pb2.py", "_pb2_grpc.py"):
            src = os.path.join(gen, stem + suffix)
            name = os.path.basename(stem) + suffix
            with open(src) as fh:
                text = fh.read()
            # "import model_pb2 as x" and "from grpc.health.v1 import health_pb2 as x" become
            # imports from this package; google.protobuf's stay as they are.
            text = re.sub(r"^import (\w+_pb2) as", r"from . import \1 as", text, flags=re.M)
            text = re.sub(r"^from (?!google\.)[\w.]+ import (\w+_pb2) as",
                          r"from . import \1 as", text, flags=re.M)
            with open(os.path.join(package, name), "w") as fh:
                fh.write(text)
            modules.append(name[:-3])
    with open(os.path.join(package, "__init__.py"), "w") as fh:
        fh.write('"""Protocol modules generated at build time from the installed .proto files."""\n')
