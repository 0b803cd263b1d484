# Runs ft232r-image on a fresh copy of an image and checks its exit code, its output and what
# became of the file.
#   TOOL           the built tool
#   INPUT          image copied to WORK before the run (optional; @FILE@ in ARGS names the copy)
#   WORK           the copy's path, in a folder of its own that is emptied first
#   ARGS           the tool's arguments, separated by |
#   EXPECT_EXIT    the exit code
#   EXPECT_OUTPUT  a regular expression that stdout + stderr must match (optional)
#   EXPECT_FILE    the file the copy must equal afterwards (optional; without it the copy must be
#                  unchanged)
#   NO_FILE_SPACE  run the tool with a file-size limit of 0 (optional): every write is cut off
#   FULL_OUTPUT    stdout is /dev/full (optional): no answer can be written; stderr alone is checked
if(INPUT)
  get_filename_component(work_dir "${WORK}" DIRECTORY)
  file(REMOVE_RECURSE "${work_dir}")  # what an earlier run left there
  file(MAKE_DIRECTORY "${work_dir}")
  file(COPY_FILE "${INPUT}" "${WORK}")
endif()
string(REPLACE "@FILE@" "${WORK}" args "${ARGS}")
string(REPLACE "|" ";" args "${args}")
set(command "${TOOL}" ${args})
if(NO_FILE_SPACE)
  set(command sh -c "ulimit -f 0 && exec \"$0\" \"$@\"" ${command})
endif()
if(FULL_OUTPUT)
  execute_process(COMMAND ${command} RESULT_VARIABLE exit_code OUTPUT_FILE /dev/full ERROR_VARIABLE err)
else()
  execute_process(COMMAND ${command} RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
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
  file(READ "${WORK}" actual_text HEX)
  file(READ "${expected}" expected_text HEX)
  if(NOT actual_text STREQUAL expected_text)
    file(READ "${WORK}" actual_text)
    message(FATAL_ERROR "${WORK} differs from ${expected}:\n${actual_text}")
  endif()
  file(GLOB leftovers "${WORK}.tmp-*")
  if(leftovers)
    message(FATAL_ERROR "left behind: ${leftovers}")
  endif()
endif()
