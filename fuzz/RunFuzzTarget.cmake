# A bounded run of one fuzz target (see CMakeLists.txt): TARGET fuzzed from the seed inputs in
# SEEDS for RUNS inputs or MAX_SECONDS, whichever ends first, each input at most MAX_LENGTH
# bytes and 10 seconds. The same random seed every time, so that a run repeats the one before.
# The inputs it finds go to a fresh WORK/corpus, never among the seeds; an input that breaks a
# property, crashes, hangs or draws a sanitizer report is kept in WORK/findings/.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/findings")
execute_process(
  COMMAND "${TARGET}" -runs=${RUNS} -max_total_time=${MAX_SECONDS} -max_len=${MAX_LENGTH}
          -timeout=10 -seed=1 -print_final_stats=1 "-artifact_prefix=${WORK}/findings/"
          "${WORK}/corpus" "${SEEDS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB findings "${WORK}/findings/*")
  message(FATAL_ERROR "${TARGET} failed (${result}); the input: ${findings}")
endif()
