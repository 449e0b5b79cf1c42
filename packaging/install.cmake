# Install tree, systemd units and the Debian package of the gateway.
#
# The daemon finds everything relative to its working directory
# (../../data, ../../python, ../../bin). That tree lives where Debian keeps
# state, and the programs where Debian keeps them:
#
#   /usr/lib/velna/               velna_app, lanpoke, velna_codes (and velna_web,
#                                 velna_mqtt)
#   /var/lib/velna/app/run/       working directory: links to the programs;
#                                 the place of the outside programs fw_update
#                                 and send_email.py
#   /var/lib/velna/data/          the four XML databases (the web console edits
#                                 them, so they are data, not configuration),
#                                 the web socket, and vm_firebase.txt, a link
#                                 to the credentials in /etc/velna
#   /var/lib/velna/python/        the place of the cloud agent and the scripts
#   /var/lib/velna/bin/           the place of the firmware image velna.hex
#   /etc/velna/vm_firebase.txt    the cloud credentials (made by the user)
#   /etc/velna/web/               the web console's password and API tokens,
#                                 as hashes (made by postinst and the console)
#   /etc/velna/mqtt.conf          the MQTT bridge's settings (made by the user;
#                                 the bridge's unit starts only once it exists)
#   /usr/share/velna/data/        the example databases, copied into
#                                 /var/lib/velna/data where none is there yet
#   /usr/share/velna/mqtt.conf.example  the MQTT bridge's settings, commented
#
# The paths are absolute (DESTDIR applies); each one is a setting.

set(VELNA_LIB_DIR /usr/lib/velna CACHE PATH "Where the gateway's programs are installed")
set(VELNA_STATE_DIR /var/lib/velna CACHE PATH "Root of the gateway's runtime tree")
set(VELNA_CONF_DIR /etc/velna CACHE PATH "Where the cloud credentials are kept")
set(VELNA_SHARE_DIR /usr/share/velna CACHE PATH "Where the example databases are installed")
set(VELNA_DOC_DIR /usr/share/doc/velna CACHE PATH "Where the copyright and changelog go")
set(VELNA_SYSTEMD_UNIT_DIR /lib/systemd/system
    CACHE PATH "Where the systemd units are installed (DESTDIR applies)")
set(VELNA_USER velna CACHE STRING "The system user and group the gateway runs as")
set(VELNA_SYSUSERS_DIR /usr/lib/sysusers.d CACHE PATH "Where systemd-sysusers finds its files")
set(VELNA_WEB_GROUP velna-web
    CACHE STRING "The group that alone reads the web console's password and API tokens")
set(VELNA_MAINTAINER "Velna IR gateway maintainers <maintainers@velna.org>"
    CACHE STRING "Maintainer of the Debian package")

set(VELNA_RUN_DIR ${VELNA_STATE_DIR}/app/run)
set(_velna_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_velna_db_files txcodes.xml rxcodes.xml srcdefs.xml sinkdefs.xml)
set(_velna_programs velna_app lanpoke)
if(TARGET velna_web)
  list(APPEND _velna_programs velna_web)
endif()
if(TARGET velna_mqtt)
  list(APPEND _velna_programs velna_mqtt)
endif()
if(TARGET velna_codes)
  list(APPEND _velna_programs velna_codes)
endif()

install(TARGETS ${_velna_programs} RUNTIME DESTINATION ${VELNA_LIB_DIR})

# The places of outside programs and files exist even while empty, so the
# user drops them in without creating directories of the layout by hand.
foreach(_d app/run data python bin)
  install(DIRECTORY DESTINATION ${VELNA_STATE_DIR}/${_d})
endforeach()
install(DIRECTORY DESTINATION ${VELNA_CONF_DIR})

# The working directory holds the programs by name (./lanpoke is started from
# it), as links to the installed ones.
foreach(_p ${_velna_programs})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${VELNA_RUN_DIR}\")
    file(CREATE_LINK \"${VELNA_LIB_DIR}/${_p}\" \"\$ENV{DESTDIR}${VELNA_RUN_DIR}/${_p}\" SYMBOLIC)")
endforeach()

foreach(_f ${_velna_db_files})
  install(FILES ${_velna_pkg}/data/${_f} DESTINATION ${VELNA_SHARE_DIR}/data)
endforeach()

# Copyright and changelog, compressed the way Debian wants it (no time stamp
# in the gzip header, so the package is reproducible).
find_program(VELNA_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${VELNA_GZIP} -9nc ${_velna_pkg}/deb/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${_velna_pkg}/deb/changelog
  VERBATIM)
add_custom_target(velna_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${_velna_pkg}/deb/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${VELNA_DOC_DIR})

# A plain `cmake --install` seeds the databases and the credentials link the
# way the package's postinst does, and like it keeps what is there. This part
# is left out of the package: dpkg must not own files the user edits.
foreach(_f ${_velna_db_files})
  install(CODE "
    set(_dst \"\$ENV{DESTDIR}${VELNA_STATE_DIR}/data/${_f}\")
    # A link there (even a dangling one) is the user's: never written through.
    if(EXISTS \"\${_dst}\" OR IS_SYMLINK \"\${_dst}\")
      message(STATUS \"Keeping: \${_dst}\")
    else()
      file(INSTALL DESTINATION \"${VELNA_STATE_DIR}/data\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           FILES \"${_velna_pkg}/data/${_f}\")
    endif()" COMPONENT seed)
endforeach()
install(CODE "
  set(_link \"\$ENV{DESTDIR}${VELNA_STATE_DIR}/data/vm_firebase.txt\")
  if(NOT EXISTS \"\${_link}\" AND NOT IS_SYMLINK \"\${_link}\")
    file(CREATE_LINK \"${VELNA_CONF_DIR}/vm_firebase.txt\" \"\${_link}\" SYMBOLIC)
  endif()" COMPONENT seed)

# The gateway's own user, made at install by systemd-sysusers.
configure_file(${_velna_pkg}/velna.sysusers.in ${CMAKE_BINARY_DIR}/packaging/velna.conf @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velna.conf DESTINATION ${VELNA_SYSUSERS_DIR})

# The units name the configured paths.
function(velna_install_unit name)
  configure_file(${_velna_pkg}/${name}.in ${CMAKE_BINARY_DIR}/packaging/${name} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${name} DESTINATION ${VELNA_SYSTEMD_UNIT_DIR})
endfunction()
velna_install_unit(velna.service)
# The web console's unit comes with the console: without the program it
# would only fail to start.
if(TARGET velna_web)
  velna_install_unit(velna-web.service)
endif()
# The MQTT bridge's likewise; it stays off until /etc/velna/mqtt.conf exists.
if(TARGET velna_mqtt)
  velna_install_unit(velna-mqtt.service)
  install(FILES ${_velna_pkg}/mqtt.conf.example DESTINATION ${VELNA_SHARE_DIR})
endif()

# ---- Debian package ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velna)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELNA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IR gateway daemon for USB IR transceivers")
set(CPACK_PACKAGE_DESCRIPTION
    "velna_app takes control commands on a native line protocol (TCP 9093) and an\n\
iTach-compatible protocol (TCP 4998), sends IR through up to 24 USB\n\
transceivers and reports the IR codes they receive. lanpoke carries out the\n\
network actions of the code database.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One package of everything but the seeding of a plain install (see above).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The board gets stripped binaries; the build tree keeps the debug ones.
set(CPACK_STRIP_FILES ON)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps, which
# also works for the cross builds: it reads the ARM libraries of multiarch).
# curl is started by name for HTTP network actions; systemd-sysusers makes
# the gateway's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, systemd | systemd-standalone-sysusers")
if(CMAKE_CROSSCOMPILING AND VELNA_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELNA_DEB_ARCH})
endif()

# Maintainer scripts name the configured paths and units. The package has no
# conffiles: the databases are the user's data under the state directory.
set(_velna_ctl ${CMAKE_BINARY_DIR}/packaging/debian)
set(_velna_units velna.service)
if(TARGET velna_web)
  list(APPEND _velna_units velna-web.service)
endif()
if(TARGET velna_mqtt)
  list(APPEND _velna_units velna-mqtt.service)
endif()
list(JOIN _velna_units " " VELNA_UNITS)
list(JOIN _velna_db_files " " VELNA_DB_FILES)
set(VELNA_SYSUSERS_NAME velna.conf)
foreach(_s postinst prerm postrm)
  configure_file(${_velna_pkg}/deb/${_s}.in ${_velna_ctl}/${_s} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_velna_ctl}/postinst ${_velna_ctl}/prerm ${_velna_ctl}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
