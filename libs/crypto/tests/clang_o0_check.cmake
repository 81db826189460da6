# Compiles with clang 14 at -O0 under FLAGS what the fuzzing build once could not: the field's assembly
# at its tightest call sites (register constraints) and the SM4 S-box check (constant evaluation).
# Run by ctest as cmake -DFLAGS=... -DSOURCE_DIR=... -DOUTPUT=... -P clang_o0_check.cmake.
find_program(CLANGXX clang++-14)
if(NOT CLANGXX)
  message("clang++-14 not found: install clang-14 (scripts/install-deps.sh) to run this check")
  return()
endif()
set(common -std=c++20 -O0 -g ${FLAGS} -I${SOURCE_DIR}/include -I${SOURCE_DIR}/src)
foreach(step "-c;${SOURCE_DIR}/tests/sm2_asm_sites.cpp;-o;${OUTPUT}" "-fsyntax-only;${SOURCE_DIR}/src/sm4/block.cpp")
  execute_process(COMMAND ${CLANGXX} ${common} ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "clang++-14 ${common} ${step} failed:\n${out}")
  endif()
endforeach()
message("clang++-14 -O0 ${FLAGS}: sm2_asm_sites.cpp and sm4/block.cpp compile")
