# Debian packages straight from this build with CPack: `velmora` (the host app) and
# `velmora-relay` (the relay server), one install component each. Only those two components are
# packaged, so nothing a test or benchmark might install can reach them. scripts/package makes
# both; tests/packaging installs them.
#
# Also installs what the packages need beside the programs (man pages, the commented system
# settings file, copyright and changelog); a plain `cmake --install` puts the same files under
# its prefix, except the settings file, which belongs to /etc and only to the package.

set(velmora_package_dir ${PROJECT_SOURCE_DIR}/packaging)
set(velmora_generated_docs ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${velmora_generated_docs})

# The changelog's newest entry must name the version being built: packages take their version
# from project(), and a changelog that lags behind it would describe another release.
file(STRINGS ${velmora_package_dir}/changelog velmora_changelog_top LIMIT_COUNT 1)
if(NOT velmora_changelog_top MATCHES "^velmora \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${velmora_changelog_top}\": give it an "
                      "entry for ${PROJECT_VERSION} (the version in project())")
endif()

# Man pages and changelogs go compressed, as Debian wants them; -n keeps the name and time out of
# the gzip header, so the same source gives the same bytes.
find_program(VELMORA_GZIP gzip REQUIRED)
set(velmora_gzipped)
foreach(source IN ITEMS man/velmora.1 man/velmora-relay.8 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${velmora_generated_docs}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "${VELMORA_GZIP} -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/${source} ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND velmora_gzipped ${output})
endforeach()
add_custom_target(velmora_package_docs ALL DEPENDS ${velmora_gzipped})

# The app.
install(FILES ${velmora_generated_docs}/velmora.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT velmora)
install(FILES ${velmora_package_dir}/copyright ${velmora_generated_docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora COMPONENT velmora)
install(FILES ${velmora_package_dir}/velmora.conf
  DESTINATION /etc/velmora COMPONENT velmora EXCLUDE_FROM_ALL)

# The relay.
install(FILES ${velmora_generated_docs}/velmora-relay.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT velmora-relay)
install(FILES ${velmora_package_dir}/copyright ${velmora_generated_docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-relay COMPONENT velmora-relay)
# The reverse-proxy example from deploy/, once the tree has it; the build notices when it
# appears or goes (CONFIGURE_DEPENDS), and without it there is no empty examples folder.
# Installed, not enabled: an operator sets the options first (see the unit's header).
install(FILES ${velmora_package_dir}/velmora-relay.service
  DESTINATION /lib/systemd/system COMPONENT velmora-relay)
file(GLOB velmora_nginx_example CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/nginx/velmora-relay.conf)
if(velmora_nginx_example)
  install(FILES ${velmora_nginx_example}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-relay/examples/nginx COMPONENT velmora-relay)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora team")
set(CPACK_PACKAGE_CONTACT "Velmora team <team@velmora.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://velmora.app")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL velmora velmora-relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Where scripts/package and the package test find them: the build folder itself.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE velmora)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Depends: from the libraries the stripped programs load (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VELMORA_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_VELMORA_PACKAGE_SECTION sound)
# The worker taps and plays through the session's PipeWire, whose policy WirePlumber keeps.
set(CPACK_DEBIAN_VELMORA_PACKAGE_RECOMMENDS "pipewire, wireplumber")
set(CPACK_DEBIAN_VELMORA_DESCRIPTION "share this computer's sound with listeners, in sync
Velmora captures everything the desktop plays and streams it to a relay, where
listeners join the room with a code or an invite link and hear it in a web
browser at the same moment as each other and as this computer's own speakers.
.
This package holds the tray app (velmora), which starts, mutes and stops
sharing, shows the room code, invite link and QR code, and answers the web
page through a control bridge on 127.0.0.1. The relay it uses is set in
/etc/velmora/velmora.conf; the relay server itself is in velmora-relay.")
file(WRITE ${velmora_generated_docs}/conffiles "/etc/velmora/velmora.conf\n")
set(CPACK_DEBIAN_VELMORA_PACKAGE_CONTROL_EXTRA ${velmora_generated_docs}/conffiles)

set(CPACK_DEBIAN_VELMORA-RELAY_PACKAGE_NAME velmora-relay)
set(CPACK_DEBIAN_VELMORA-RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_VELMORA-RELAY_DESCRIPTION "relay server for Velmora rooms
velmora-relay carries each room's audio from the Velmora app that hosts it to
the room's listeners over WebSockets, and serves the web pages listeners open
(the join page at /join?code=...). It runs alone or as one of several relays
sharing rooms over a NATS server, and serves TLS itself or behind a reverse
proxy.")

include(CPack)
