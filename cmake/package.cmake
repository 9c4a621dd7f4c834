# Debian package: `cpack -G DEB` in a (release) build directory.

set(CPACK_PACKAGE_NAME qova)
set(CPACK_PACKAGE_VENDOR "qova")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C++ plug-in runtime for model plug-ins: library, headers, Python package, user and qova-call")
set(CPACK_PACKAGE_DESCRIPTION
    "qova runs model plug-ins as child processes that a host engine talks to over gRPC on a\n\
Unix-domain socket. This package holds libqova (static and shared), its headers, CMake and\n\
pkg-config files, the echo plug-in `user` and the command-line host `qova-call`, and the\n\
qova package for Python (hosts and plug-ins in Python) with its echo plug-in `user.py`.")
set(CPACK_PACKAGE_CONTACT "qova maintainers <qova@localhost>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
find_program(QOVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QOVA_DPKG_SHLIBDEPS)
  # Depends computed from the shared libraries that libqova and the executables load.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libgrpc++1.51, libgrpc29, libprotobuf32, libssl3, libsimdjson14, libc6, libstdc++6, libgcc-s1")
  if(QOVA_PROGRAM_ALLOCATOR)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libmimalloc2.0")  # user and qova-call load it
  endif()
endif()
# Building against the package needs the development files of its dependencies.
# The Python package needs Debian's Python modules; C++ users of the package do not, so they are
# recommended rather than required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "libgrpc++-dev, libprotobuf-dev, libssl-dev, libsimdjson-dev, pkg-config, python3, \
python3-grpcio, python3-protobuf, python3-cryptography")
include(CPack)
