# The include check on a small program of its own (layer_includes/): its build fails with exactly the
# upward includes of the tree, one line each; once they are gone it passes, and an upward include
# added to a test tree afterwards fails the next build without a new configure.
# -DGENERATOR=... -DMAKE_PROGRAM=... -DWORK=<a folder the test may empty>
cmake_minimum_required(VERSION 3.25)
set(tree ${WORK}/tree)
file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/layer_includes/ DESTINATION ${tree})

get_filename_component(cmake_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${WORK}/build -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                        -DTALV_CMAKE_DIR=${cmake_dir}
                RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the fixture does not configure:\n${out}")
endif()

# Builds the fixture; `faults` gets the check's lines, `passed` whether the build did.
function(build_fixture)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX MATCHALL "[^\n]*: error: includes [^\n]*" found "${out}")
  list(SORT found)
  set(faults ${found} PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
  if(built EQUAL 0)
    set(passed TRUE PARENT_SCOPE)
  else()
    set(passed FALSE PARENT_SCOPE)
  endif()
endfunction()

function(expect_faults)
  set(expected ${ARGN})
  list(SORT expected)
  if(passed OR NOT faults STREQUAL expected)
    string(REPLACE ";" "\n" expected "${expected}")
    message(FATAL_ERROR "expected the build to fail with\n${expected}\nand it gave (passed: ${passed})\n${output}")
  endif()
endfunction()

set(rule_of_a_folder "a folder includes only its own floor, the floors below it and the layers its layer links (app/CMakeLists.txt)")
set(rule_of_a_tree "a test tree includes only its layer and the layers that one links (app/CMakeLists.txt)")
build_fixture()
expect_faults(
  "app/src/state/verified.hpp:3: error: includes \"services/client.hpp\": services is a floor above state in the layer link, and ${rule_of_a_folder}"
  "app/src/services/client.hpp:3: error: includes \"side/tool.hpp\": side is in the layer side, which the layer link of services does not link, and ${rule_of_a_folder}"
  "app/src/services/client.cpp:2: error: includes \"../api_server/routes.hpp\": api_server is in the layer api, which the layer link of services does not link, and ${rule_of_a_folder}"
  "app/tests/state/verified_test.cpp:4: error: includes \"api_server/routes.hpp\": api_server is in the layer api, which the tests of state do not link (they stand on link), and ${rule_of_a_tree}"
  "app/tests/shared.hpp:2: error: includes \"side/tool.hpp\": side is in the layer side, which the shared test files do not link (they stand on api), and ${rule_of_a_tree}")

# Without them the build passes.
foreach(edit "src/state/verified.hpp|#include \"services/client.hpp\"" "src/services/client.hpp|#include \"side/tool.hpp\""
             "src/services/client.cpp|#include \"../api_server/routes.hpp\"" "tests/state/verified_test.cpp|#include \"api_server/routes.hpp\""
             "tests/shared.hpp|#include \"side/tool.hpp\"")
  string(REPLACE "|" ";" edit "${edit}")
  list(GET edit 0 file)
  list(GET edit 1 line)
  file(READ ${tree}/app/${file} text)
  string(REPLACE "${line}\n" "" text "${text}")
  file(WRITE ${tree}/app/${file} "${text}")
endforeach()
build_fixture()
if(NOT passed)
  message(FATAL_ERROR "the fixture without upward includes does not build:\n${output}")
endif()

# A new upward include in a test tree fails the next build.
file(APPEND ${tree}/app/tests/state/verified_test.cpp "#include \"api_server/routes.hpp\"\n")
build_fixture()
expect_faults(
  "app/tests/state/verified_test.cpp:4: error: includes \"api_server/routes.hpp\": api_server is in the layer api, which the tests of state do not link (they stand on link), and ${rule_of_a_tree}")
file(REMOVE_RECURSE ${WORK})
