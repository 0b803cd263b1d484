# Checks a Windows program or library file as `objdump -p` shows it:
#   cmake -DOBJDUMP=<objdump> -DFILE=<file> -DFORMAT=<pei-x86-64|pei-i386>
#         [-DNAME=<file name>] [-DEXPORTS=<name,name,...>] [-DSTDCALL=<name@bytes,...>]
#         [-DAPP_RESOURCES=ON] [-DIMPORTS=<dll,dll,...>] -P check_pe_file.cmake
# FORMAT: the machine the file is for. NAME: the file name it must have (case counts).
# STDCALL (32-bit): the functions behind the exports, as the symbol table names them, are
# __stdcall with these argument bytes: <name@bytes,...> (FT_Open@8).
# EXPORTS: exactly these export names, undecorated. APP_RESOURCES: the resource directory holds
# the program's resources: five icon images, the icon group MAINICON, version block 1, manifest 1.
# IMPORTS: it imports exactly these DLLs (names compared ignoring case). Always: it imports no DLL of the compiler's
# runtime, which a Windows machine does not have.
foreach(variable OBJDUMP FILE FORMAT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not given")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump ERROR_VARIABLE problem RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed: ${problem}")
endif()

set(failures "")
if(NOT dump MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" found "${dump}")
  list(APPEND failures "expected file format ${FORMAT}, found '${found}'")
endif()

if(DEFINED NAME)
  get_filename_component(file_name ${FILE} NAME)
  if(NOT file_name STREQUAL NAME)
    list(APPEND failures "the file is named ${file_name}, not ${NAME}")
  endif()
endif()

if(DEFINED EXPORTS)
  string(REPLACE "," ";" expected "${EXPORTS}")
  list(SORT expected)
  # The name table: lines "\t[   0] FT_Close" after "[Ordinal/Name Pointer] Table".
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" table_start)
  set(exported "")
  if(table_start GREATER -1)
    string(SUBSTRING "${dump}" ${table_start} -1 table)
    string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" entries "${table}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${entry}")
      list(APPEND exported "${name}")
    endforeach()
  endif()
  list(SORT exported)
  if(NOT exported STREQUAL expected)
    list(JOIN expected ", " expected_text)
    list(JOIN exported ", " exported_text)
    list(APPEND failures "exports [${exported_text}], expected exactly [${expected_text}]")
  endif()
endif()

if(DEFINED STDCALL)
  execute_process(COMMAND ${OBJDUMP} -t ${FILE} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
  string(REPLACE "," ";" functions "${STDCALL}")
  foreach(function IN LISTS functions)
    if(NOT symbols MATCHES " _${function}\n")
      string(REGEX REPLACE "@.*" "" plain "${function}")
      string(REGEX MATCH " _${plain}(@[0-9]+)?\n" found "${symbols}")
      string(STRIP "${found}" found)
      list(APPEND failures "${function} is not a __stdcall function of that many argument bytes (symbol: '${found}')")
    endif()
  endforeach()
endif()

if(APP_RESOURCES)
  # objdump's tree of the resource directory: a type entry, then its name table on the next line.
  set(entry "[0-9a-f]+ +Entry: ")
  set(names "[^\n]*\n[0-9a-f]+ +Name Table: [^\n]*")
  set(expectations
    "five icon images (type 3)" "${entry}ID: 0x000003,${names}Num Names: 0, IDs: 5\n"
    "the icon group MAINICON (type 14)" "${entry}ID: 0x00000e,${names}Num Names: 1, IDs: 0\n${entry}name: [^\n]*: MAINICON,"
    "version block 1 (type 16)" "${entry}ID: 0x000010,${names}Num Names: 0, IDs: 1\n${entry}ID: 0x000001,"
    "manifest 1 (type 24)" "${entry}ID: 0x000018,${names}Num Names: 0, IDs: 1\n${entry}ID: 0x000001,")
  while(expectations)
    list(POP_FRONT expectations what pattern)
    if(NOT dump MATCHES "${pattern}")
      list(APPEND failures "the resource directory lacks ${what}")
    endif()
  endwhile()
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  if(dll MATCHES "^(libstdc\\+\\+|libgcc|libwinpthread|libssp)")
    list(APPEND failures "imports ${dll}: the compiler's runtime must be linked in")
  endif()
endforeach()
if(DEFINED IMPORTS)
  string(TOLOWER "${IMPORTS}" expected_imports)
  string(REPLACE "," ";" expected_imports "${expected_imports}")
  list(SORT expected_imports)
  set(found_imports "")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    string(TOLOWER "${dll}" dll)
    list(APPEND found_imports "${dll}")
  endforeach()
  list(SORT found_imports)
  if(NOT found_imports STREQUAL expected_imports)
    list(JOIN found_imports ", " found_text)
    list(APPEND failures "imports [${found_text}], expected exactly [${IMPORTS}]")
  endif()
endif()
if(NOT imports)
  list(APPEND failures "no imported DLL found: not the output of `objdump -p` this check reads")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${FILE}:\n  ${text}")
endif()
list(JOIN imports ", " import_text)
message(STATUS "${FILE}: ${FORMAT}; ${import_text}")
