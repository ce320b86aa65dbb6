# Install rules and the Debian package: `cmake --install` puts the converter, its manual page,
# its documents and the viewer ROM source in place; `cpack` builds the .deb from the same rules,
# laid out as Debian expects: the manual page and the changelog compressed with gzip -9n, the
# licence as the machine-readable copyright file.
include(GNUInstallDirs)

set(PCEBG_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PCEBG_PACKAGING_DIR})
find_program(PCEBG_GZIP gzip REQUIRED)
foreach(compressed IN ITEMS "doc/pcebg.1" "packaging/changelog")
  get_filename_component(name ${compressed} NAME)
  add_custom_command(OUTPUT ${PCEBG_PACKAGING_DIR}/${name}.gz
                     COMMAND ${PCEBG_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${compressed}
                             > ${PCEBG_PACKAGING_DIR}/${name}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/${compressed}
                     COMMENT "Compressing ${compressed}")
  list(APPEND PCEBG_COMPRESSED_FILES ${PCEBG_PACKAGING_DIR}/${name}.gz)
endforeach()
add_custom_target(pcebg_compressed_docs ALL DEPENDS ${PCEBG_COMPRESSED_FILES})

# The copyright file in Debian's machine-readable format, with the text of LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE PCEBG_LICENSE_LINES)
set(PCEBG_COPYRIGHT
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: pcebg\n"
    "\n"
    "Files: *\n"
    "Copyright: 2026 The pcebg developers\n"
    "License: Expat\n")
# The licence's text starts at "Permission": its title and copyright line are the fields above.
set(PCEBG_LICENSE_TEXT "")
foreach(line IN LISTS PCEBG_LICENSE_LINES)
  if(PCEBG_LICENSE_TEXT STREQUAL "" AND NOT line MATCHES "^Permission")
    continue()
  elseif(line STREQUAL "")
    string(APPEND PCEBG_LICENSE_TEXT " .\n")
  else()
    string(APPEND PCEBG_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REPLACE ";" "" PCEBG_COPYRIGHT "${PCEBG_COPYRIGHT}")
file(WRITE ${PCEBG_PACKAGING_DIR}/copyright "${PCEBG_COPYRIGHT}${PCEBG_LICENSE_TEXT}")

install(TARGETS pcebg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PCEBG_PACKAGING_DIR}/pcebg.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PCEBG_PACKAGING_DIR}/copyright ${PCEBG_PACKAGING_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
# How a game loads the files, beside the README that points to it.
install(FILES ${PROJECT_SOURCE_DIR}/doc/games.md DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
# The viewer ROM is the worked example of loading the three result files, so its source ships as
# documentation. The patterns are matched when installing, so a new viewer file needs no edit here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/viewer/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/viewer
        FILES_MATCHING
        PATTERN "*.s"
        PATTERN "*.inc"
        PATTERN "*.cfg"
        PATTERN "rom.mk"
        PATTERN "README.md")

# The install test installs this build tree with this CMake.
if(TARGET install_test)
  target_compile_definitions(install_test PRIVATE PCEBG_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                                  PCEBG_CMAKE_COMMAND="${CMAKE_COMMAND}")
endif()

# The Debian package.
set(PCEBG_PACKAGE_MAINTAINER "The pcebg developers <pcebg@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "pcebg")
set(CPACK_PACKAGE_VENDOR "The pcebg developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")  # the version that `pcebg --version` prints
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian wants the lines of the long description under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "pcebg turns a picture (a BMP, or a PNG or JPEG where their libraries are\n"
    "installed) into the three files a PC Engine game loads to show it as its\n"
    "background layer: up to 16 palettes of 16 colours for the VCE, the distinct\n"
    "8 x 8 tiles in the VDC's 4-plane format, and a map of BAT entries. The default\n"
    "run takes 352 x 224 pixels; the quality modes and --indexed take any multiple\n"
    "of 8 up to 1024 x 512. The source of a small HuCard ROM that shows a converted\n"
    "picture comes with it as an example.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")  # pcebg_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PCEBG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends comes from the libraries the binary links against, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SDL2 is loaded only when a run has a display, libspng only when a picture or a result is a PNG
# and libturbojpeg only when a picture is a JPEG, so a machine without them still converts BMPs.
set(PCEBG_RECOMMENDS "")
if(PCEBG_HAVE_SDL2)
  list(APPEND PCEBG_RECOMMENDS "libsdl2-2.0-0")
endif()
if(PCEBG_HAVE_PNG)
  list(APPEND PCEBG_RECOMMENDS "libspng0")
endif()
if(PCEBG_HAVE_JPEG)
  list(APPEND PCEBG_RECOMMENDS "libturbojpeg0")
endif()
list(JOIN PCEBG_RECOMMENDS ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
find_program(PCEBG_DPKG dpkg)
if(PCEBG_DPKG)
  execute_process(COMMAND ${PCEBG_DPKG} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

include(CPack)
