# libqova as a package: one library (static and shared) made of every module's objects; the
# modules' public headers (their HEADERS file sets) under include/; a CMake package
# (find_package(qova CONFIG) -> qova::qova, qova::qova_static), usable from the build tree as
# well as from an install; and a pkg-config file. The executables install themselves where
# they are declared; the Debian package is cmake/package.cmake.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The modules libqova is made of, lowest first, and its generated protocol code.
set(QOVA_PACKAGE_MODULES
  qova_any qova_jsontext qova_maps qova_logging qova_modelcall qova_certs qova_pluginserve
  qova_host)
set(QOVA_PACKAGE_PROTOS
  qova_modelcall_proto qova_pluginserve_proto_framework qova_pluginserve_proto_health
  qova_pluginserve_proto_reflection)

# What the package links, taken from the modules' own declarations: a library that some
# module's public headers need (PUBLIC there) is public for libqova too; one that only the
# sources need (PRIVATE there) stays private (for libqova.a it is still linked, not seen).
set(qova_public_deps)
set(qova_private_deps)
foreach(module ${QOVA_PACKAGE_MODULES} ${QOVA_PACKAGE_PROTOS})
  get_target_property(deps ${module} INTERFACE_LINK_LIBRARIES)
  foreach(dep ${deps})
    if(dep MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(dep ${CMAKE_MATCH_1})
      set(kind private)
    else()
      set(kind public)
    endif()
    if(NOT dep MATCHES "::")
      continue()  # qova's own modules and helpers
    endif()
    list(APPEND qova_${kind}_deps ${dep})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES qova_public_deps)
list(REMOVE_DUPLICATES qova_private_deps)
list(REMOVE_ITEM qova_private_deps ${qova_public_deps})
# simdjson is linked by its library's name, not through its CMake target: the exported targets
# then reference nothing of it, so the package file need not look for simdjson's own package
# (whose target would carry its compile definitions) for a consumer of libqova.so; libqova.a's
# interface still names the library.
list(TRANSFORM qova_private_deps REPLACE "^simdjson::simdjson$" "simdjson")

# The module libraries are PIC (CMAKE_POSITION_INDEPENDENT_CODE), so the same objects make
# both the archive and the shared object.
set(qova_objects)
foreach(module ${QOVA_PACKAGE_MODULES} ${QOVA_PACKAGE_PROTOS})
  list(APPEND qova_objects $<TARGET_OBJECTS:${module}>)
endforeach()
add_library(qova_shared SHARED ${qova_objects})
add_library(qova_static STATIC ${qova_objects})
set_target_properties(qova_shared PROPERTIES
  OUTPUT_NAME qova EXPORT_NAME qova
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(qova_static PROPERTIES OUTPUT_NAME qova EXPORT_NAME qova_static)

# Generated protocol headers that public headers include by their bare name ("model.pb.h"):
# installed next to the header that includes them, where the compiler finds a quoted include
# first; in the build tree their folders are include roots.
set(QOVA_PUBLIC_PROTOS
  qova_modelcall_proto:qova/modelcall)

foreach(lib qova_shared qova_static)
  target_compile_features(${lib} PUBLIC cxx_std_20)
  target_link_libraries(${lib} PUBLIC ${qova_public_deps} PRIVATE ${qova_private_deps})
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  foreach(entry ${QOVA_PUBLIC_PROTOS})
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 proto)
    get_target_property(dirs ${proto} HEADER_DIRS)
    target_include_directories(${lib} INTERFACE $<BUILD_INTERFACE:${dirs}>)
  endforeach()
endforeach()

# In-tree users (the examples) link the shared library as consumers do.
add_library(qova::qova ALIAS qova_shared)
add_library(qova::qova_static ALIAS qova_static)

install(TARGETS qova_shared qova_static EXPORT qovaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers, from each module's HEADERS file set (keeping their qova/<module>/ paths).
# The module archives themselves are parts of libqova and are not installed.
install(TARGETS ${QOVA_PACKAGE_MODULES}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/qova-modules COMPONENT qova_modules
          EXCLUDE_FROM_ALL
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(entry ${QOVA_PUBLIC_PROTOS})
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 proto)
  list(GET pair 1 dir)
  install(TARGETS ${proto}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/qova-modules COMPONENT qova_modules
            EXCLUDE_FROM_ALL
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()

# The protocol files themselves, for hosts in other languages.
install(FILES
  ${PROJECT_SOURCE_DIR}/qova/modelcall/proto/model.proto
  ${PROJECT_SOURCE_DIR}/qova/pluginserve/proto/grpc_broker.proto
  ${PROJECT_SOURCE_DIR}/qova/pluginserve/proto/grpc_controller.proto
  ${PROJECT_SOURCE_DIR}/qova/pluginserve/proto/grpc_stdio.proto
  DESTINATION ${CMAKE_INSTALL_DATADIR}/qova/proto)

# CMake package, installed and in the build tree (find_package(qova) with qova_DIR or
# CMAKE_PREFIX_PATH naming the build directory).
set(QOVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qova)
install(EXPORT qovaTargets NAMESPACE qova:: DESTINATION ${QOVA_CMAKE_DIR})
export(EXPORT qovaTargets NAMESPACE qova:: FILE ${PROJECT_BINARY_DIR}/qovaTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qovaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qovaConfig.cmake INSTALL_DESTINATION ${QOVA_CMAKE_DIR})
# 0.x releases may change the interface from one minor version to the next.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qovaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qovaConfig.cmake ${PROJECT_BINARY_DIR}/qovaConfigVersion.cmake
  DESTINATION ${QOVA_CMAKE_DIR})

# pkg-config: qova.pc links libqova.so, qova-static.pc links libqova.a (and names everything
# it needs, since a static library records no dependencies). The installed files find their
# prefix from their own place, so an installed tree can move (a staging prefix, a .deb
# unpacked under /usr); the build tree has its own pair, for PKG_CONFIG_PATH=<build dir>.
file(RELATIVE_PATH qova_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" qova_pc_up "${qova_pc_up}")
set(qova_build_include_dirs ${PROJECT_SOURCE_DIR})
foreach(entry ${QOVA_PUBLIC_PROTOS})
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 proto)
  get_target_property(dirs ${proto} HEADER_DIRS)
  list(APPEND qova_build_include_dirs ${dirs})
endforeach()
list(TRANSFORM qova_build_include_dirs PREPEND "-I")
string(JOIN " " qova_build_cflags ${qova_build_include_dirs})

function(qova_pkg_config out where kind)
  if(where STREQUAL "install")
    set(QOVA_PC_PREFIX "\${pcfiledir}/${qova_pc_up}")
    set(QOVA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(QOVA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
    set(QOVA_PC_CFLAGS "-I\${includedir}")
  else()
    set(QOVA_PC_PREFIX "${PROJECT_BINARY_DIR}")
    set(QOVA_PC_LIBDIR "${PROJECT_BINARY_DIR}")
    set(QOVA_PC_INCLUDEDIR "${PROJECT_SOURCE_DIR}")
    set(QOVA_PC_CFLAGS "${qova_build_cflags}")
  endif()
  if(kind STREQUAL "static")
    set(QOVA_PC_NAME qova-static)
    set(QOVA_PC_DESCRIPTION ", linked statically")
    # simdjson by its library alone: its package's Cflags are for code that includes it.
    set(QOVA_PC_REQUIRES
        "grpc++ protobuf absl_flat_hash_map absl_flat_hash_set absl_strings absl_synchronization openssl")
    set(QOVA_PC_REQUIRES_PRIVATE "")
    set(QOVA_PC_LIBS "\${libdir}/libqova.a -lsimdjson -pthread")
  else()
    set(QOVA_PC_NAME qova)
    set(QOVA_PC_DESCRIPTION "")
    # libqova.so records what it links itself: naming its private libraries here would only
    # hand their compile flags to every consumer (pkg-config --cflags reads Requires.private).
    set(QOVA_PC_REQUIRES "grpc++ protobuf")
    set(QOVA_PC_REQUIRES_PRIVATE "")
    set(QOVA_PC_LIBS "-L\${libdir} -lqova")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qova.pc.in ${out} @ONLY)
endfunction()
qova_pkg_config(${PROJECT_BINARY_DIR}/qova.pc build shared)
qova_pkg_config(${PROJECT_BINARY_DIR}/qova-static.pc build static)
qova_pkg_config(${PROJECT_BINARY_DIR}/pkgconfig-install/qova.pc install shared)
qova_pkg_config(${PROJECT_BINARY_DIR}/pkgconfig-install/qova-static.pc install static)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig-install/qova.pc
              ${PROJECT_BINARY_DIR}/pkgconfig-install/qova-static.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
