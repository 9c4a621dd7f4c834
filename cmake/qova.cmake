# Helpers shared by every module's CMakeLists.txt.

set(QOVA_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports a false -Wrestrict inside libstdc++'s std::string at -O2/-O3.
  list(APPEND QOVA_WARNINGS -Wno-restrict)
endif()
if(QOVA_WERROR)
  list(APPEND QOVA_WARNINGS -Werror)
endif()

# qova_library(NAME SOURCES ... DEPS ...): one static library per module, with the
# repository root as its include root so headers read "qova/<module>/<file>.h".
function(qova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>)
  target_compile_options(${name} PRIVATE ${QOVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qova_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(qova_test name)
  if(NOT QOVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QOVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
endfunction()

# qova_proto(TARGET ROOT <dir> FILES <relative paths> [DEPS ...]): compiles .proto files found
# under ROOT (so each file keeps its path relative to ROOT as its descriptor name) into a static
# library with the protobuf messages and the gRPC service stubs. Generated headers are included
# as "<relative path without .proto>.pb.h" / ".grpc.pb.h".
find_program(QOVA_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
function(qova_proto target)
  cmake_parse_arguments(ARG "" "ROOT" "FILES;DEPS;IMPORTS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  set(import_flags -I${ARG_ROOT})
  foreach(i ${ARG_IMPORTS})
    list(APPEND import_flags -I${i})
  endforeach()
  foreach(rel ${ARG_FILES})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(gen ${out}/${stem}.pb.cc ${out}/${stem}.pb.h ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${gen}
      COMMAND protobuf::protoc ${import_flags} -I/usr/include
              --cpp_out=${out} --grpc_out=${out}
              --plugin=protoc-gen-grpc=${QOVA_GRPC_CPP_PLUGIN}
              ${ARG_ROOT}/${rel}
      DEPENDS ${ARG_ROOT}/${rel}
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc)
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${out}>)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${ARG_DEPS})
endfunction()
