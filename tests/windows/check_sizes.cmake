# Prints the sizes of the Windows programs, as built and stripped, so that growth shows in the
# test log, and holds the window program to its budget:
#   cmake -DSTRIP=<strip> -DFILES=<file,file,...> -DSCRATCH=<folder> [-DBUDGET_FILE=<file> -DBUDGET=<bytes>]
#         -P check_sizes.cmake
# BUDGET: the stripped BUDGET_FILE must be smaller; an empty BUDGET (a build that is not a
# release) only prints.
foreach(variable STRIP FILES SCRATCH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not given")
  endif()
endforeach()

file(MAKE_DIRECTORY ${SCRATCH})
string(REPLACE "," ";" files "${FILES}")
set(failures "")
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  set(stripped ${SCRATCH}/${name})
  execute_process(COMMAND ${STRIP} -o ${stripped} ${file} RESULT_VARIABLE result ERROR_VARIABLE problem)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${STRIP} ${file} failed: ${problem}")
  endif()
  file(SIZE ${file} built)
  file(SIZE ${stripped} size)
  message("${name}: ${size} bytes stripped (${built} as built)")
  if(file STREQUAL BUDGET_FILE AND NOT BUDGET STREQUAL "" AND NOT size LESS BUDGET)
    list(APPEND failures "${name} is ${size} bytes stripped, over its budget of ${BUDGET} bytes")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Over budget:\n  ${text}")
endif()
