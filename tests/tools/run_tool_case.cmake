# Runs ft232r-image on a fresh copy of an image and checks its exit code, its output and what
# became of the file.
#   TOOL           the built tool
#   INPUT          image copied to WORK before the run (optional; @FILE@ in ARGS names the copy)
#   WORK           the copy's path
#   ARGS           the tool's arguments, separated by |
#   EXPECT_EXIT    the exit code
#   EXPECT_OUTPUT  a regular expression that stdout + stderr must match (optional)
#   EXPECT_FILE    the file the copy must equal afterwards (optional; without it the copy must be
#                  unchanged)
if(INPUT)
  get_filename_component(work_dir "${WORK}" DIRECTORY)
  file(MAKE_DIRECTORY "${work_dir}")
  file(COPY_FILE "${INPUT}" "${WORK}")
endif()
string(REPLACE "@FILE@" "${WORK}" args "${ARGS}")
string(REPLACE "|" ";" args "${args}")
execute_process(COMMAND "${TOOL}" ${args} RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(output "${out}${err}")
message("ft232r-image ${args}\n${output}")
if(NOT exit_code STREQUAL EXPECT_EXIT)
  message(FATAL_ERROR "exit code ${exit_code}, expected ${EXPECT_EXIT}")
endif()
if(DEFINED EXPECT_OUTPUT AND NOT output MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "output does not match: ${EXPECT_OUTPUT}")
endif()
if(INPUT)
  if(EXPECT_FILE)
    set(expected "${EXPECT_FILE}")
  else()
    set(expected "${INPUT}")
  endif()
  file(READ "${WORK}" actual_text)
  file(READ "${expected}" expected_text)
  if(NOT actual_text STREQUAL expected_text)
    message(FATAL_ERROR "${WORK} differs from ${expected}:\n${actual_text}")
  endif()
endif()
