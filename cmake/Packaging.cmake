# `cpack -G DEB` in a build folder makes the Debian packages:
#   wirevane                the program, its menu entry, icon, AppStream data and manual
#   libwirevane-codec1      the codec as a shared library
#   libwirevane-codec-dev   its header and development link
# Runtime dependencies come from dpkg-shlibdeps.

# Each package carries its copyright and changelog, as Debian asks.
set(WIREVANE_DEB_PACKAGES program wirevane codec libwirevane-codec1 codec-dev libwirevane-codec-dev)
# Debian keeps documentation compressed, reproducibly (-n: no name or time).
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set(manual ${CMAKE_BINARY_DIR}/packaging/wirevane.1.gz)
add_custom_command(OUTPUT ${changelog} ${manual}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/data/debian/changelog > ${changelog}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/data/wirevane.1 > ${manual}
  DEPENDS ${PROJECT_SOURCE_DIR}/data/debian/changelog ${PROJECT_SOURCE_DIR}/data/wirevane.1
  COMMENT "Compressing the changelog and the manual")
add_custom_target(wirevane_package_docs ALL DEPENDS ${changelog} ${manual})
install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
while(WIREVANE_DEB_PACKAGES)
  list(POP_FRONT WIREVANE_DEB_PACKAGES component package)
  install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wirevane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The Wirevane developers <developers@wirevane.org>")
set(CPACK_PACKAGE_VENDOR "The Wirevane developers")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL program codec codec-dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "console for testing TCP servers by hand
Wirevane connects to a TCP server by name, IPv4 or IPv6 address and lets
the operator drive the connection by hand: the send buffer goes out as raw
bytes or decoded from hex, once per click or repeated on a timer, and
everything the server sends is shown as upper-case hex with packet and
byte totals. Files can be loaded and received data saved, and a Hex
Conversion Tool converts between text and hex. Run as
wirevane HOST PORT it works from a script, with no window or display.")

set(CPACK_DEBIAN_CODEC_PACKAGE_SECTION libs)
# ldconfig runs through dpkg's trigger, not a maintainer script.
set(CPACK_DEBIAN_CODEC_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/data/debian/triggers
  ${PROJECT_SOURCE_DIR}/data/debian/postinst
  ${PROJECT_SOURCE_DIR}/data/debian/postrm)
set(CPACK_COMPONENT_CODEC_DESCRIPTION "hex text codec and AES cipher of Wirevane
The hex text codec (bytes to upper-case hex text and back) and the AES
block cipher with buffer encryption that Wirevane uses, as a shared
library with C entry points that other programs and languages can call.")

set(CPACK_DEBIAN_CODEC-DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_CODEC-DEV_DEPENDS codec)
set(CPACK_COMPONENT_CODEC-DEV_DESCRIPTION "hex text codec and AES cipher of Wirevane - development files
The header and the development link of libwirevane-codec, the hex text
codec and AES block cipher with buffer encryption of Wirevane.")

include(CPack)

# What `cmake --install` and cpack take from a tree, without the tests: the
# run command builds the program alone, so the README builds this first.
add_custom_target(installable)
add_dependencies(installable wirevane wirevane_codec_shared wirevane_package_docs)
