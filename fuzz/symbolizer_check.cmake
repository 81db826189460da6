# Runs one fuzzer once with its coverage printed: the runtime names each covered function only when it
# finds llvm-symbolizer, the same tool that turns the addresses of a crash report into functions and lines.
# Run by ctest as cmake -DFUZZER=... -DWORK_DIR=... -P symbolizer_check.cmake.
execute_process(COMMAND ${FUZZER} -runs=1 -print_coverage=1 WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} -runs=1 failed:\n${out}")
endif()
if(NOT out MATCHES "COVERED_FUNC: [^\n]* LLVMFuzzerTestOneInput ")
  message(FATAL_ERROR "${FUZZER} names no function in its coverage: llvm-symbolizer is missing, so its reports "
                      "would print bare addresses; install llvm-14 (scripts/install-deps.sh --fuzz)")
endif()
message("${FUZZER}: llvm-symbolizer names the fuzzer's functions")
