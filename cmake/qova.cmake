# Helpers shared by every module's CMakeLists.txt.

# The warning flags of qova's own code: every qova target links this privately.
add_library(qova_warnings INTERFACE)
target_compile_options(qova_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports a false -Wrestrict inside libstdc++'s std::string at -O2/-O3.
  target_compile_options(qova_warnings INTERFACE -Wno-restrict)
endif()
if(QOVA_WERROR)
  target_compile_options(qova_warnings INTERFACE -Werror)
endif()

# ThreadSanitizer builds: every executable tells the sanitizer about the locks inside Debian's
# gRPC and abseil (see cmake/tsan_absl_sync.cc). Its definitions must be in the executable's
# dynamic symbol table to take the place of abseil's for the shared libraries.
set(QOVA_TSAN_SYNC)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  add_library(qova_tsan_absl_sync OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_absl_sync.cc)
  target_link_libraries(qova_tsan_absl_sync INTERFACE ${CMAKE_DL_LIBS})
  target_link_options(qova_tsan_absl_sync INTERFACE
    "LINKER:--export-dynamic-symbol=_ZN4absl7debian3*")
  set(QOVA_TSAN_SYNC qova_tsan_absl_sync)
endif()

# qova_library(NAME SOURCES ... [HEADERS ...] [PUBLIC ...] [PRIVATE ...]): one static library
# per module. HEADERS are its public headers, a file set based at the repository root (so they
# read "qova/<module>/<file>.h") and installed from there; headers that stay inside the build
# are listed under SOURCES. PUBLIC names what the public headers need, PRIVATE what only the
# sources need.
function(qova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qova_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  if(ARG_HEADERS)
    target_sources(${name} PUBLIC
      FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${ARG_HEADERS})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE} qova_warnings)
endfunction()

# qova_executable(NAME SOURCES ... [DEPS ...]): a program of qova's own (plug-ins, tools,
# examples, helpers of the tests).
function(qova_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qova_warnings ${QOVA_TSAN_SYNC})
endfunction()

# qova_use_program_allocator(NAME): links the program NAME with QOVA_PROGRAM_ALLOCATOR (mimalloc)
# when there is one. A shared allocator takes malloc's place by being loaded before the C
# library, so it is kept on the link line even where the linker drops unreferenced libraries.
function(qova_use_program_allocator name)
  if(QOVA_PROGRAM_ALLOCATOR)
    target_link_options(${name} PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${name} PRIVATE ${QOVA_PROGRAM_ALLOCATOR})
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/program_allocator.cc)
  endif()
endfunction()

# qova_test(NAME SOURCES ... DEPS ... [LABELS ...] [TSAN [TSAN_FIRST] [TSAN_EXCLUDE CASE ...]]):
# a GoogleTest binary registered with CTest. TSAN puts the program in the ThreadSanitizer set
# (label "tsan"; .ci/tsan runs it, one program per core), TSAN_FIRST among the long ones that
# start first, and TSAN_EXCLUDE names the cases ("Suite.Case") that set leaves out.
function(qova_test name)
  if(NOT QOVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN;TSAN_FIRST" "" "SOURCES;DEPS;LABELS;TSAN_EXCLUDE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qova_warnings ${QOVA_TSAN_SYNC}
    GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  set(excluded_labels "${labels}")  # those of the cases the ThreadSanitizer set leaves out
  if(ARG_TSAN OR ARG_TSAN_FIRST OR ARG_TSAN_EXCLUDE)
    list(APPEND labels tsan)
    set(filter "*")
    if(ARG_TSAN_EXCLUDE)
      list(JOIN ARG_TSAN_EXCLUDE ":" excluded)
      set(filter "-${excluded}")
    endif()
    set_target_properties(${name} PROPERTIES QOVA_TSAN_FILTER "${filter}")
    if(ARG_TSAN_FIRST)
      set_property(GLOBAL APPEND PROPERTY QOVA_TSAN_FIRST ${name})
    else()
      set_property(GLOBAL APPEND PROPERTY QOVA_TSAN_REST ${name})
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # The labels go on the discovered cases from a file CTest reads after the discovery's own
  # (gtest_discover_tests' PROPERTIES would split a list of labels into separate properties).
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  # The cases the ThreadSanitizer set leaves out keep the program's labels but "tsan", so that
  # `ctest -L tsan` (the tsan test preset) runs the set as .ci/tsan does. (A second
  # set_tests_properties would add labels, not replace them.)
  string(CONCAT content "if(${name}_TESTS)\n"
    "  set(cases \${${name}_TESTS})\n")
  foreach(case ${ARG_TSAN_EXCLUDE})
    string(APPEND content "  list(REMOVE_ITEM cases ${case})\n"
      "  set_tests_properties(${case} PROPERTIES LABELS \"${excluded_labels}\")\n")
  endforeach()
  string(APPEND content "  set_tests_properties(\${cases} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  file(WRITE ${label_file} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# The ThreadSanitizer set, once every folder has declared its tests: the target qova_tsan_tests
# builds its programs, and <build>/tsan_tests.txt lists them, the long ones first, one line
# each: the program's path, a space, its GoogleTest filter.
function(qova_write_tsan_tests)
  get_property(first GLOBAL PROPERTY QOVA_TSAN_FIRST)
  get_property(rest GLOBAL PROPERTY QOVA_TSAN_REST)
  set(lines)
  foreach(test ${first} ${rest})
    get_target_property(filter ${test} QOVA_TSAN_FILTER)
    string(APPEND lines "$<TARGET_FILE:${test}> ${filter}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tsan_tests.txt CONTENT "${lines}")
  add_custom_target(qova_tsan_tests)
  if(first OR rest)
    add_dependencies(qova_tsan_tests ${first} ${rest})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qova_write_tsan_tests)

# qova_proto(TARGET ROOT <dir> FILES <paths below ROOT> [DEPS ...]): the protobuf messages and
# gRPC service stubs of .proto files, as a static library. Each file keeps its path below ROOT
# as its descriptor name, and its generated headers are included by that path without
# ".proto": "<path>.pb.h" and "<path>.grpc.pb.h". The generated headers form the target's
# HEADERS file set.
function(qova_proto target)
  cmake_parse_arguments(ARG "" "ROOT" "FILES;DEPS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${out})
  set(protos ${ARG_FILES})
  list(TRANSFORM protos PREPEND ${ARG_ROOT}/)
  # protobuf_generate (CMake 3.25) passes CMAKE_CURRENT_SOURCE_DIR to protoc as the import root
  # and names the outputs by each file's path below it. Inside this function that variable is
  # ROOT, so a file outside the source tree (the system's health and reflection files) keeps
  # its folders in its descriptor name and its outputs land where protoc writes them.
  set(CMAKE_CURRENT_SOURCE_DIR ${ARG_ROOT})
  protobuf_generate(LANGUAGE cpp PROTOS ${protos} PROTOC_OUT_DIR ${out} OUT_VAR messages)
  protobuf_generate(LANGUAGE grpc PROTOS ${protos} PROTOC_OUT_DIR ${out} OUT_VAR services
    PLUGIN protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc)
  set(generated ${messages} ${services})
  list(TRANSFORM generated REPLACE "//" "/")
  set(sources ${generated})
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  set(headers ${generated})
  list(FILTER headers INCLUDE REGEX "\\.h$")
  add_library(${target} STATIC ${sources})
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${out} FILES ${headers})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${ARG_DEPS})
endfunction()
