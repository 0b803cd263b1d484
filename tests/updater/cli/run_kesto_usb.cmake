# Runs the kesto-usb program as a user would and checks its exit code and output.
#   PROGRAM        the built program;  EMULATOR  what runs it (wine for a Windows build), optional
#   ARGS           its arguments, separated by |
#   CONFIG         the emulation configuration for the emulated device library, optional
#   EXPECT_EXIT    the exit code;  EXPECT_OUTPUT  a regular expression stdout + stderr must match
#   DEVICES        instead of CONFIG: image files (|-separated) that are copied into the scratch
#                  folder WORK and attached there, each with its options from DEVICE_OPTIONS
#                  (|-separated, "-" for none), so that the program may write them
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
if(DEVICES)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  string(REPLACE "|" ";" devices "${DEVICES}")
  string(REPLACE "|" ";" options "${DEVICE_OPTIONS}")
  set(config "")
  set(index 0)
  foreach(image IN LISTS devices)
    list(GET options ${index} option)
    if(option STREQUAL "-")
      set(option "")
    endif()
    file(COPY_FILE "${image}" "${WORK}/device${index}.hex")
    string(APPEND config "device device${index}.hex ${option}\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE "${WORK}/emulation.conf" "${config}")
  set(CONFIG "${WORK}/emulation.conf")
  set(ENV{XDG_STATE_HOME} "${WORK}/state")
endif()
set(ENV{KESTO_FTD2XX_EMULATION} "${CONFIG}")
execute_process(COMMAND ${emulator} "${PROGRAM}" ${args} RESULT_VARIABLE exit_code OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
set(output "${out}${err}")
message("kesto-usb ${args}\n${output}")
if(NOT exit_code STREQUAL EXPECT_EXIT)
  message(FATAL_ERROR "exit code ${exit_code}, expected ${EXPECT_EXIT}")
endif()
if(NOT output MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "output does not match: ${EXPECT_OUTPUT}")
endif()
