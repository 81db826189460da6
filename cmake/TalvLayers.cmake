# The rules of a program built as layers (client, server): which folder of its src/ may include
# which. talv_layer records each layer's rules with talv_layer_rules; talv_check_layers fails the
# configuration when a folder belongs to no layer, and talv_check_includes adds the build step that
# reads every include of src/ and of each test tree against the rules (check_includes.cmake).
set(TALV_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# talv_layer_rules(PROGRAM NAME FOLDERS ... | FLOORS ... [LINK ...]): records the layer NAME of PROGRAM.
# FOLDERS stand on one floor: each may include the others. FLOORS are floors of one folder each,
# lowest first: a folder includes its own and those listed before it. Either way a folder includes
# every folder of the layers its layer links (talv::PROGRAM_LAYER in LINK), and of the layers those
# link, and no other.
function(talv_layer_rules program name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;FLOORS;LINK" ${ARGN})
  if(ARG_FOLDERS AND ARG_FLOORS)
    message(FATAL_ERROR "the layer ${name} of ${program} has FOLDERS or FLOORS, not both")
  endif()
  set(reach)
  foreach(link ${ARG_LINK})
    if(link MATCHES "^talv::${program}_(.+)$")
      set(below ${CMAKE_MATCH_1})
      get_property(below_reach GLOBAL PROPERTY TALV_${program}_LAYER_${below}_REACH)
      list(APPEND reach ${below} ${below_reach})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL APPEND PROPERTY TALV_${program}_LAYERS ${name})
  set_property(GLOBAL PROPERTY TALV_${program}_LAYER_${name}_REACH ${reach})
  set_property(GLOBAL PROPERTY TALV_${program}_LAYER_${name}_FOLDERS ${ARG_FOLDERS} ${ARG_FLOORS})
  set_property(GLOBAL PROPERTY TALV_${program}_LAYER_${name}_FLOORS ${ARG_FLOORS})
endfunction()

# talv_check_layers(PROGRAM): fails the configuration when a folder of src/ belongs to no layer of
# the program, which would silently drop out of it.
function(talv_check_layers program)
  get_property(layers GLOBAL PROPERTY TALV_${program}_LAYERS)
  set(folders)
  foreach(layer ${layers})
    get_property(layer_folders GLOBAL PROPERTY TALV_${program}_LAYER_${layer}_FOLDERS)
    list(APPEND folders ${layer_folders})
  endforeach()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST folders)
      file(RELATIVE_PATH here ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      message(FATAL_ERROR "${here}/src/${entry} belongs to no layer: add it to one in ${here}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# talv_check_includes(PROGRAM DEFAULT_TEST_LAYER LAYER): the target talv_PROGRAM_includes, which every
# layer of the program waits for: it reads the includes of every file under src/ and tests/ and
# fails the build, naming the file, the line and the rule, on one that reaches a folder the file's
# own may not include. A test tree tests/NAME stands on the layer in PROGRAM_test_layer_NAME (else
# on LAYER), as its binary links it; files directly under tests/ stand on LAYER. It runs again
# whenever one of those files changes.
function(talv_check_includes program)
  cmake_parse_arguments(ARG "" "DEFAULT_TEST_LAYER" "" ${ARGN})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  set(patterns *.hpp *.cpp *.h *.c *.ipp *.inl)
  get_property(layers GLOBAL PROPERTY TALV_${program}_LAYERS)
  file(RELATIVE_PATH here ${CMAKE_SOURCE_DIR} ${root})
  set(rules "set(program ${program})\nset(root ${root})\nset(top ${CMAKE_SOURCE_DIR})\nset(rules_file ${here}/CMakeLists.txt)\n")
  set(folders)
  set(inputs)
  foreach(layer ${layers})
    get_property(layer_folders GLOBAL PROPERTY TALV_${program}_LAYER_${layer}_FOLDERS)
    get_property(floors GLOBAL PROPERTY TALV_${program}_LAYER_${layer}_FLOORS)
    get_property(reach GLOBAL PROPERTY TALV_${program}_LAYER_${layer}_REACH)
    set(below)
    foreach(lower ${reach})
      get_property(lower_folders GLOBAL PROPERTY TALV_${program}_LAYER_${lower}_FOLDERS)
      list(APPEND below ${lower_folders})
    endforeach()
    list(APPEND folders ${layer_folders})
    string(APPEND rules "set(on_layer_${layer} ${below} ${layer_folders})\n")
    set(floor_and_below ${below})
    foreach(folder ${layer_folders})
      if(floors)
        list(APPEND floor_and_below ${folder})
        string(APPEND rules "set(allowed_${folder} ${floor_and_below})\n")
      else()
        string(APPEND rules "set(allowed_${folder} ${below} ${layer_folders})\n")
      endif()
      string(APPEND rules "set(layer_of_${folder} ${layer})\n")
      set(found)
      foreach(pattern ${patterns})
        file(GLOB_RECURSE matched CONFIGURE_DEPENDS ${root}/src/${folder}/${pattern})
        list(APPEND found ${matched})
      endforeach()
      list(APPEND inputs ${found})
      string(APPEND rules "set(src_files_${folder} ${found})\n")
    endforeach()
  endforeach()
  string(APPEND rules "set(folders ${folders})\n")

  # The test trees, and the files directly under tests/ (named "." here).
  set(trees .)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${root}/tests ${root}/tests/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${root}/tests/${entry})
      list(APPEND trees ${entry})
    endif()
  endforeach()
  foreach(tree ${trees})
    set(layer ${ARG_DEFAULT_TEST_LAYER})
    if(NOT tree STREQUAL "." AND DEFINED ${program}_test_layer_${tree})
      set(layer ${${program}_test_layer_${tree}})
    endif()
    if(NOT layer IN_LIST layers)
      message(FATAL_ERROR "the tests of ${tree} stand on ${layer}, which is no layer of ${program}")
    endif()
    set(found)
    foreach(pattern ${patterns})
      if(tree STREQUAL ".")
        file(GLOB matched CONFIGURE_DEPENDS ${root}/tests/${pattern})
      else()
        file(GLOB_RECURSE matched CONFIGURE_DEPENDS ${root}/tests/${tree}/${pattern})
      endif()
      list(APPEND found ${matched})
    endforeach()
    list(APPEND inputs ${found})
    string(APPEND rules "set(test_layer_${tree} ${layer})\nset(test_files_${tree} ${found})\n")
  endforeach()
  string(APPEND rules "set(trees ${trees})\n")

  # Written only when it changes, so a configure alone does not run the check again.
  set(rules_path ${CMAKE_CURRENT_BINARY_DIR}/include_rules.cmake)
  file(CONFIGURE OUTPUT ${rules_path} CONTENT "${rules}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/include_rules.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DRULES=${rules_path} -DSTAMP=${stamp} -P ${TALV_CMAKE_DIR}/check_includes.cmake
    DEPENDS ${inputs} ${rules_path} ${TALV_CMAKE_DIR}/check_includes.cmake
    COMMENT "Checking that the includes of ${here} run down"
    VERBATIM)
  add_custom_target(talv_${program}_includes ALL DEPENDS ${stamp})
  foreach(layer ${layers})
    if(TARGET talv_${program}_${layer})
      add_dependencies(talv_${program}_${layer} talv_${program}_includes)
    endif()
  endforeach()
endfunction()
