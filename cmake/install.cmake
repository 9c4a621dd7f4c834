# Installation and packaging: one library, libqova (static and shared), made of every module's
# objects; the public headers under include/qova/; the `user` plug-in and `qova-call` under
# bin/; a CMake package (find_package(qova CONFIG) -> qova::qova) and a pkg-config file; and
# a Debian package through CPack.
#
# Modules that are not part of this build are skipped, so the rules stay valid while the tree
# grows.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Module library -> the folder whose headers it owns. Lowest first.
set(QOVA_INSTALL_MODULES
  qova_any:qova/any
  qova_jsontext:qova/jsontext
  qova_interfaces:qova/interfaces
  qova_maps:qova/maps
  qova_logging:qova/logging
  qova_grpc_proto:
  qova_grpc:qova/grpc
  qova_pluginserve_proto_framework:
  qova_pluginserve_proto_health:
  qova_pluginserve_proto_reflection:
  qova_pluginserve:qova/pluginserve
  qova_serve:qova/serve
  qova_host:qova/host)

# Generated protocol headers that public headers include by their bare name ("model.pb.h"):
# they are installed next to the header that includes them, where the compiler finds a quoted
# include first. proto library -> destination folder.
set(QOVA_INSTALL_PROTO_HEADERS
  qova_grpc_proto:qova/grpc
  qova_pluginserve_proto_framework:qova/pluginserve)

# Headers that stay inside the build: test helpers, and the health and reflection services
# (their generated headers include each other by paths that only the build tree resolves).
set(QOVA_PRIVATE_HEADERS
  qova/grpc/test_util.h
  qova/jsontext/quote.h
  qova/jsontext/utf8.h
  qova/pluginserve/health.h
  qova/pluginserve/reflection.h)

set(qova_objects)
set(qova_modules)
set(qova_header_dirs)
foreach(entry ${QOVA_INSTALL_MODULES})
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 module)
  list(LENGTH pair n)
  if(NOT TARGET ${module})
    continue()
  endif()
  list(APPEND qova_modules ${module})
  list(APPEND qova_objects $<TARGET_OBJECTS:${module}>)
  if(n GREATER 1)
    list(GET pair 1 dir)
    if(NOT dir STREQUAL "")
      list(APPEND qova_header_dirs ${dir})
    endif()
  endif()
endforeach()

if(qova_modules)
  # The module libraries are PIC (CMAKE_POSITION_INDEPENDENT_CODE), so the same objects make
  # both the archive and the shared object.
  add_library(qova_shared SHARED ${qova_objects})
  add_library(qova_static STATIC ${qova_objects})
  add_dependencies(qova_shared ${qova_modules})
  add_dependencies(qova_static ${qova_modules})
  set_target_properties(qova_shared PROPERTIES
    OUTPUT_NAME qova EXPORT_NAME qova
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  set_target_properties(qova_static PROPERTIES OUTPUT_NAME qova EXPORT_NAME qova_static)

  foreach(lib qova_shared qova_static)
    target_compile_features(${lib} PUBLIC cxx_std_20)
    target_link_libraries(${lib} PUBLIC
      gRPC::grpc++ protobuf::libprotobuf OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
    target_include_directories(${lib} INTERFACE
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    # In the build tree the modules' own include roots (sources, generated headers) apply.
    foreach(module ${qova_modules})
      get_target_property(dirs ${module} INTERFACE_INCLUDE_DIRECTORIES)
      if(dirs)
        target_include_directories(${lib} INTERFACE ${dirs})
      endif()
    endforeach()
  endforeach()

  # In-tree users (the examples) link the shared library as installed consumers do.
  add_library(qova::qova ALIAS qova_shared)
  add_library(qova::qova_static ALIAS qova_static)

  install(TARGETS qova_shared qova_static EXPORT qovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # Public headers, keeping their qova/<module>/ paths.
  foreach(dir ${qova_header_dirs})
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    list(FILTER headers EXCLUDE REGEX "_test\\.h$")
    list(REMOVE_ITEM headers ${QOVA_PRIVATE_HEADERS})
    if(headers)
      list(TRANSFORM headers PREPEND ${PROJECT_SOURCE_DIR}/)
      install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
    endif()
  endforeach()

  # Generated protocol headers, and the protocol files themselves for hosts in other languages.
  foreach(entry ${QOVA_INSTALL_PROTO_HEADERS})
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 proto)
    list(GET pair 1 dir)
    if(TARGET ${proto})
      get_target_property(bin ${proto} BINARY_DIR)
      install(DIRECTORY ${bin}/gen/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
        FILES_MATCHING PATTERN "*.pb.h"
        PATTERN "grpc" EXCLUDE PATTERN "reflection" EXCLUDE)
    endif()
  endforeach()
  foreach(proto qova/grpc/proto/model.proto qova/pluginserve/proto/grpc_broker.proto
                qova/pluginserve/proto/grpc_controller.proto
                qova/pluginserve/proto/grpc_stdio.proto)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${proto})
      install(FILES ${PROJECT_SOURCE_DIR}/${proto} DESTINATION ${CMAKE_INSTALL_DATADIR}/qova/proto)
    endif()
  endforeach()

  # CMake package.
  set(QOVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qova)
  install(EXPORT qovaTargets NAMESPACE qova:: DESTINATION ${QOVA_CMAKE_DIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qovaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qovaConfig.cmake INSTALL_DESTINATION ${QOVA_CMAKE_DIR})
  # 0.x releases may change the interface from one minor version to the next.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/qovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/qovaConfig.cmake ${PROJECT_BINARY_DIR}/qovaConfigVersion.cmake
    DESTINATION ${QOVA_CMAKE_DIR})

  # pkg-config. The prefix is found from the file's own place, so an installed tree can move
  # (a staging prefix, a .deb unpacked under /usr).
  file(RELATIVE_PATH QOVA_PC_PREFIX_FROM_PCDIR
       /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" QOVA_PC_PREFIX_FROM_PCDIR "${QOVA_PC_PREFIX_FROM_PCDIR}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qova.pc.in ${PROJECT_BINARY_DIR}/qova.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qova.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# Executables.
foreach(exe user qova-call)
  if(TARGET ${exe})
    install(TARGETS ${exe} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# ---------------------------------------------------------------------------------------------
# Debian package: `cpack -G DEB` in a (release) build directory.

set(CPACK_PACKAGE_NAME qova)
set(CPACK_PACKAGE_VENDOR "qova")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C++ plug-in runtime for model plug-ins: library, headers, the user plug-in and qova-call")
set(CPACK_PACKAGE_DESCRIPTION
    "qova runs model plug-ins as child processes that a host engine talks to over gRPC on a\n\
Unix-domain socket. This package holds libqova (static and shared), its headers, CMake and\n\
pkg-config files, the echo plug-in `user` and the command-line host `qova-call`.")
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
      "libgrpc++1.51, libgrpc29, libprotobuf32, libssl3, libc6, libstdc++6, libgcc-s1")
endif()
# Building against the package needs the development files of its dependencies.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgrpc++-dev, libprotobuf-dev, libssl-dev, pkg-config")
include(CPack)
