# Runs the kesto-usb program as a user would and checks its exit code and output.
#   PROGRAM        the built program;  EMULATOR  what runs it (wine for a Windows build), optional
#   ARGS           its arguments, separated by |
#   CONFIG         the emulation configuration for the emulated device library, optional
#   EXPECT_EXIT    the exit code;  EXPECT_OUTPUT  a regular expression stdout + stderr must match
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")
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
