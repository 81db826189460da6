# Shared build settings and helpers for every target of the project.

include(${CMAKE_CURRENT_LIST_DIR}/TalvLayers.cmake)

add_library(talv_options INTERFACE)
target_compile_options(talv_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC 12 warns -Wrestrict inside libstdc++'s std::string wherever it inlines the copy of a short text
# into one (`"x" + text`, `text.insert(n, "x")`, `text = "/"`) at -O2 and above: its bugs 105329 and
# 105651, a false positive in the library's own code. Only that compiler goes without the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(talv_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(TALV_SANITIZE)
  target_compile_options(talv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined
                                                $<$<BOOL:$<TARGET_PROPERTY:TALV_NO_POINTER_CHECKS>>:-fno-sanitize=alignment$<COMMA>null>)
  target_link_options(talv_options INTERFACE -fsanitize=address,undefined)
endif()

# talv_no_pointer_checks(TARGET ...): the sanitizer build leaves out UBSan's null and alignment checks of
# every pointer and reference use in these targets. Their code is networking and coroutines, most of it
# Boost's templates, where those checks cost a third of the compile time; AddressSanitizer still reports
# a null dereference, and the code that lays C records over byte buffers (the codecs, the engine, the
# SKF driver and token, the client's store) keeps both checks.
function(talv_no_pointer_checks)
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      set_target_properties(${target} PROPERTIES TALV_NO_POINTER_CHECKS ON)
    endif()
  endforeach()
endfunction()

# ThreadSanitizer builds: it does not see the standalone fence that orders the frees of Asio's std::atomic
# reference counts, so Asio counts with read-modify-writes that order by themselves instead. Set for the
# whole tree, as every translation unit must agree on the type of the counts that Asio's objects hold.
if(TALV_TSAN)
  if(TALV_SANITIZE)
    message(FATAL_ERROR "TALV_TSAN and TALV_SANITIZE do not mix: build them in separate trees")
  endif()
  add_compile_options(-fsanitize=thread)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

# The project's own libraries are static, so a program carries what it runs. With TALV_SHARED_LIBS the
# sanitizer test build links them as shared objects instead: each of its fifty-odd executables then
# holds only its own code, not another copy of Boost, Beast and the client, which keeps the build
# directory a few gigabytes smaller.
if(TALV_SHARED_LIBS)
  set(TALV_LIBRARY_TYPE SHARED)
else()
  set(TALV_LIBRARY_TYPE STATIC)
endif()

# talv_batch(TARGET [ALONE ...]): the target's sources compiled in batches of up to eight files, one
# translation unit each: the sanitizer build spends most of a file's time on the code of the headers'
# templates and inline functions, which its neighbours share, and a batch does that once. The files
# of a batch share one scope, so a source whose file-local names clash with another's is named in
# ALONE (compiled on its own); so is, by CMake, a source with options of its own.
function(talv_batch target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # A batch includes its files, and GCC takes a file-local type that an included file hands to a
  # template for one a header would leak into other units: not so here.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

# talv_unity(TARGET [ALONE ...]): a library's sources in batches (talv_batch) with TALV_UNITY_LIBS, as
# the test binaries' are with TALV_UNITY_TESTS (talv_test). The Release build compiles file by file.
function(talv_unity target)
  if(TALV_UNITY_LIBS)
    talv_batch(${target} ${ARGN})
  endif()
endfunction()

# talv_library(NAME [SOURCES ...] [LINK ...] [ALONE ...] [NO_UNITY]): the library talv_NAME, linked by its users as
# talv::NAME, with include/ as its public face (shared under TALV_SHARED_LIBS). Every library of the project is named this way, so no
# target takes a system library's name (OpenSSL's "crypto"). ALONE as for talv_batch; NO_UNITY compiles
# every source on its own.
function(talv_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;LINK;PRIVATE_LINK;ALONE" ${ARGN})
  set(target talv_${name})
  if(ARG_SOURCES)
    add_library(${target} ${TALV_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC talv_options ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
    if(NOT ARG_NO_UNITY)
      talv_unity(${target} ALONE ${ARG_ALONE})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE talv_options ${ARG_LINK})
  endif()
  add_library(talv::${name} ALIAS ${target})
endfunction()

# talv_layer(PROGRAM NAME FOLDERS ... | FLOORS ... [SOURCES ...] [LINK ...] [ALONE ...]): one layer of a program
# built as layers (client, server), the library talv_PROGRAM_NAME, linked as talv::PROGRAM_NAME, over the
# folders of the program's src/ it holds: FOLDERS on one floor, or FLOORS lowest first, each of which
# includes only its own folder and those before it (TalvLayers.cmake). A layer links only the layers
# below it, and its folders are reachable only through its own include root, so a file that includes a
# folder of a higher layer does not build; talv_check_includes reads every include, headers too.
# Sources are picked up by folder: a new file falls into the layer of its folder. ALONE as for
# talv_batch.
function(talv_layer program name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;FLOORS;SOURCES;LINK;ALONE" ${ARGN})
  talv_layer_rules(${program} ${name} FOLDERS ${ARG_FOLDERS} FLOORS ${ARG_FLOORS} LINK ${ARG_LINK})
  set(target talv_${program}_${name})
  set(root ${CMAKE_CURRENT_BINARY_DIR}/include/${name})
  set(sources ${ARG_SOURCES})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARG_FOLDERS} ${ARG_FLOORS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/*.cpp)
    list(APPEND sources ${found})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  add_library(${target} ${TALV_LIBRARY_TYPE} ${sources})
  add_library(talv::${program}_${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC talv_options ${ARG_LINK})
  talv_unity(${target} ALONE ${ARG_ALONE})
endfunction()

# talv_test(NAME SOURCES ... [LINK ...] [ALONE ...] [NO_UNITY] [RESOURCE_LOCK ...] [LABELS ...]): one
# GoogleTest binary, one CTest entry. With TALV_UNITY_TESTS its sources are compiled in batches
# (talv_batch, ALONE as there); NO_UNITY compiles every source on its own.
function(talv_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "TIMEOUT" "SOURCES;LINK;ALONE;RESOURCE_LOCK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(TALV_UNITY_TESTS AND NOT ARG_NO_UNITY)
    talv_batch(${name} ALONE ${ARG_ALONE})
  endif()
  target_link_libraries(${name} PRIVATE talv_options ${ARG_LINK} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# The memcheck tests show that a secret steers no branch and no memory index: valgrind's memcheck runs
# them with the secret's bytes marked undefined and reports every branch or address that depends on
# them. Memcheck and the sanitizers do not mix, so those tests link copies of the sources they cover
# built without sanitizers (talv_memcheck_library), with TALV_MEMCHECK_SECRETS defined so the engine
# marks the decisions it makes public on purpose (a key accepted or refused) as defined again.
find_program(TALV_VALGRIND valgrind)
include(CheckIncludeFileCXX)
check_include_file_cxx(valgrind/memcheck.h TALV_HAVE_MEMCHECK_H)
if(TALV_VALGRIND AND TALV_HAVE_MEMCHECK_H AND NOT FUZZ)
  set(TALV_MEMCHECK ON)
else()
  set(TALV_MEMCHECK OFF)
  message(STATUS "valgrind or valgrind/memcheck.h not found: the memcheck tests of secret handling are skipped")
endif()

# talv_memcheck_library(NAME SOURCES ... [LINK ...] [HEADERS ...]): talv_NAME_memcheck, the named sources of
# the library talv_NAME (include/ public, src/ private) built without sanitizers, for the memcheck tests
# only. HEADERS names libraries whose headers they include but whose code they do not call.
function(talv_memcheck_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;HEADERS" ${ARGN})
  if(NOT TALV_MEMCHECK)
    return()
  endif()
  set(target talv_${name}_memcheck)
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  target_compile_definitions(${target} PRIVATE TALV_MEMCHECK_SECRETS)
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  foreach(library ${ARG_HEADERS})
    target_include_directories(${target} PUBLIC $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# talv_memcheck_test(NAME SOURCES ... [LINK ...] [HEADERS ...]): one GoogleTest binary without sanitizers,
# run by CTest under memcheck, which fails it on any use of an undefined value. HEADERS as above. Without
# valgrind the CTest entry says so and is skipped.
function(talv_memcheck_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;HEADERS" ${ARGN})
  if(NOT TALV_MEMCHECK)
    add_test(NAME ${name} COMMAND sh -c "echo '${name}: skipped, valgrind (with valgrind/memcheck.h) is not installed'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main)
  foreach(library ${ARG_HEADERS})
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  add_test(NAME ${name}
           COMMAND ${TALV_VALGRIND} --tool=memcheck --error-exitcode=1 --leak-check=no --track-origins=yes -q
                   $<TARGET_FILE:${name}> --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# Fuzzing builds (clang): every library gets coverage instrumentation, the fuzz targets add libFuzzer's main.
# clang 14 cannot assemble the function check of a coroutine under coverage ("difference across sections").
set(TALV_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
if(FUZZ)
  add_compile_options(${TALV_FUZZ_COMPILE_OPTIONS})
  add_link_options(-fsanitize=address,undefined)
endif()
