# The Windows zip: the programs at the top of its folder, README.txt and LICENSE.txt with Windows
# line ends.
set(program_list)
set(description_KESTO_USB_Update_for_WIN8_1 "the window: shows the first attached KESTO device, Update rewrites it")
set(description_kesto-usb "the command line: list, show, update, back up and restore devices")
set(description_ft232r_image_tool "checks and updates FT232R EEPROM image files")
foreach(target IN LISTS packaged_programs)
  install(TARGETS ${target} RUNTIME DESTINATION .)
  get_target_property(program ${target} OUTPUT_NAME)
  if(NOT program)
    set(program ${target})
  endif()
  string(APPEND program_list "  ${program}.exe\n      ${description_${target}}\n")
endforeach()
set(KESTO_WINDOWS_PROGRAM_LIST "${program_list}")

set(KESTO_WINDOWS_BACKUP_NOTE "")
if(TARGET kesto-usb)
  set(KESTO_WINDOWS_BACKUP_NOTE [[

Backups
-------
Before every write the device's EEPROM image, as read, is saved into
%LOCALAPPDATA%\KESTO USB Update\backups, named from its serial number, product
id and time. To put one back: kesto-usb restore FILE
]])
endif()

math(EXPR KESTO_WINDOWS_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
set(title "KESTO USB Update ${PROJECT_VERSION} for Windows (${KESTO_WINDOWS_BITS}-bit)")
string(LENGTH "${title}" title_length)
string(REPEAT "=" ${title_length} underline)
set(KESTO_WINDOWS_TITLE "${title}\n${underline}")
# Filled in first, then given Windows line ends: the second pass also converts the filled-in lines.
configure_file(windows/README.txt.in ${generated}/README.lf.txt @ONLY)
configure_file(${generated}/README.lf.txt ${generated}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${generated}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${generated}/README.txt ${generated}/LICENSE.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME kesto-usb-update-${PROJECT_VERSION}-win${KESTO_WINDOWS_BITS})
