# Shared build settings and helpers for every target of the project.

add_library(talv_options INTERFACE)
target_compile_options(talv_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(TALV_SANITIZE)
  target_compile_options(talv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(talv_options INTERFACE -fsanitize=address,undefined)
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

# talv_library(NAME [SOURCES ...] [LINK ...]): the library talv_NAME, linked by its users as
# talv::NAME, with include/ as its public face (shared under TALV_SHARED_LIBS). Every library of the project is named this way, so no
# target takes a system library's name (OpenSSL's "crypto").
function(talv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  set(target talv_${name})
  if(ARG_SOURCES)
    add_library(${target} ${TALV_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC talv_options ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE talv_options ${ARG_LINK})
  endif()
  add_library(talv::${name} ALIAS ${target})
endfunction()

# talv_test(NAME SOURCES ... [LINK ...] [RESOURCE_LOCK ...] [LABELS ...]): one GoogleTest binary, one CTest entry.
function(talv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINK;RESOURCE_LOCK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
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

# Fuzzing builds (clang): every library gets coverage instrumentation, the fuzz targets add libFuzzer's main.
if(FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
