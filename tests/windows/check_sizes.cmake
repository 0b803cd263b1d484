# Prints the sizes of the Windows programs, as built and stripped, so that growth shows in the
# test log, and holds each program to its budget:
#   cmake -DSTRIP=<strip> -DFILES=<file,file,...> -DSCRATCH=<folder> [-DBUDGETS=<bytes,bytes,...>]
#         -P check_sizes.cmake
# BUDGETS: one per file, in the same order; each stripped file must be at most its budget. Without
# BUDGETS (a build that is not a release, or the 32-bit build) the sizes are only printed.
foreach(variable STRIP FILES SCRATCH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not given")
  endif()
endforeach()

file(MAKE_DIRECTORY ${SCRATCH})
string(REPLACE "," ";" files "${FILES}")
string(REPLACE "," ";" budgets "${BUDGETS}")
list(LENGTH files file_count)
list(LENGTH budgets budget_count)
if(budget_count GREATER 0 AND NOT budget_count EQUAL file_count)
  message(FATAL_ERROR "${budget_count} budgets for ${file_count} files")
endif()

set(failures "")
set(index 0)
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  set(stripped ${SCRATCH}/${name})
  execute_process(COMMAND ${STRIP} -o ${stripped} ${file} RESULT_VARIABLE result ERROR_VARIABLE problem)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${STRIP} ${file} failed: ${problem}")
  endif()
  file(SIZE ${file} built)
  file(SIZE ${stripped} size)
  if(budget_count GREATER 0)
    list(GET budgets ${index} budget)
    message("${name}: ${size} bytes stripped (${built} as built), budget ${budget}")
    if(size GREATER budget)
      list(APPEND failures "${name} is ${size} bytes stripped, over its budget of ${budget} bytes")
    endif()
  else()
    message("${name}: ${size} bytes stripped (${built} as built)")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Over budget:\n  ${text}")
endif()
