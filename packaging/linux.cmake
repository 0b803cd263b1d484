# The Debian package's files beside the programs, and its settings. Manual pages and the changelog
# are compressed as Debian wants them: gzip -9n (no name, no time stamp).
find_program(KESTO_GZIP gzip REQUIRED)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kesto-usb-update)

# Compresses a generated file into <file>.gz at build time and installs that.
set(compressed)
function(kesto_install_gzipped file destination)
  add_custom_command(OUTPUT ${file}.gz COMMAND ${KESTO_GZIP} -9nkf ${file} DEPENDS ${file} VERBATIM)
  set(compressed ${compressed} ${file}.gz PARENT_SCOPE)
  install(FILES ${file}.gz DESTINATION ${destination})
endfunction()

foreach(target IN LISTS packaged_programs)
  get_target_property(program ${target} OUTPUT_NAME)
  if(NOT program)
    set(program ${target})
  endif()
  if(NOT target STREQUAL "KESTO_USB_Update_for_WIN8_1")  # src/app installs the window
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  configure_file(man/${program}.1.in ${generated}/${program}.1 @ONLY)
  kesto_install_gzipped(${generated}/${program}.1 ${CMAKE_INSTALL_MANDIR}/man1)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/completion/${program})  # where bash-completion loads it from
    install(FILES completion/${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endif()
endforeach()

configure_file(debian/changelog ${generated}/changelog COPYONLY)
kesto_install_gzipped(${generated}/changelog ${doc_dir})
add_custom_target(kesto_package_docs ALL DEPENDS ${compressed})

# The license text without its title and copyright line, as a copyright file's license paragraph.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*Copyright [^\n]*\n\n" "" license "${license}")
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " KESTO_LICENSE_PARAGRAPHS " ${license}")
configure_file(debian/copyright.in ${generated}/copyright @ONLY)
install(FILES ${generated}/copyright DESTINATION ${doc_dir})

if(TARGET KESTO_USB_Update_for_WIN8_1)
  configure_file(linux/kesto-usb-update.metainfo.xml.in ${generated}/${KESTO_APPSTREAM_ID}.metainfo.xml @ONLY)
  install(FILES ${generated}/${KESTO_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KESTO_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "KESTO USB Update shows the first attached KESTO device (an FTDI FT232R USB
bridge) and, with one click, rewrites its USB identity in the chip's EEPROM:
the model name goes into the serial number, the product id becomes 0x6001,
and every other byte is written back as it was read.

It reaches the device through FTDI's D2XX library where that is installed,
and otherwise through libftdi. A udev rule gives the user at the seat access
to the devices. ft232r-image checks and updates FT232R EEPROM image files.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
