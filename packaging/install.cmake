# Install tree, systemd units and the Debian package of the gateway.
#
# The daemon finds everything relative to its working directory, so the tree
# under the prefix (default /opt/velna) is:
#
#   <prefix>/app/run/   working directory: velna_app, lanpoke; the place of
#                       the outside programs fw_update and send_email.py
#   <prefix>/data/      the four XML databases (kept across upgrades), the
#                       user's credential file vm_firebase.txt, the web socket
#   <prefix>/python/    the place of the cloud agent and the account scripts
#   <prefix>/bin/       the place of the transceiver firmware image velna.hex
#
# ../../data, ../../python and ../../bin then resolve from <prefix>/app/run.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/velna CACHE PATH "Root of the gateway's runtime tree" FORCE)
endif()
set(VELNA_SYSTEMD_UNIT_DIR /lib/systemd/system
    CACHE PATH "Where the systemd units are installed (DESTDIR applies)")

set(VELNA_RUN_DIR app/run)
set(_velna_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_velna_db_files txcodes.xml rxcodes.xml srcdefs.xml sinkdefs.xml)

install(TARGETS velna_app lanpoke RUNTIME DESTINATION ${VELNA_RUN_DIR})
if(TARGET velna_web)
  install(TARGETS velna_web RUNTIME DESTINATION ${VELNA_RUN_DIR})
endif()

# The places of outside programs and files exist even while empty, so the
# user drops them in without creating directories of the layout by hand.
install(DIRECTORY DESTINATION python)
install(DIRECTORY DESTINATION bin)
install(DIRECTORY DESTINATION data)

# The example databases are written only where the file does not exist yet: a
# plain `cmake --install` over a running gateway keeps the user's own codes.
# The package ships them as conffiles, which gives dpkg the same promise.
foreach(_f ${_velna_db_files})
  install(CODE "
    set(_dst \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/data/${_f}\")
    if(EXISTS \"\${_dst}\")
      message(STATUS \"Keeping: \${_dst}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/data\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           FILES \"${_velna_pkg}/data/${_f}\")
    endif()")
endforeach()

# The units name the default prefix; another prefix gets its own copies.
function(velna_install_unit name)
  file(READ ${_velna_pkg}/${name} _unit)
  string(REPLACE "/opt/velna/" "${CMAKE_INSTALL_PREFIX}/" _unit "${_unit}")
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/${name} "${_unit}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${name} DESTINATION ${VELNA_SYSTEMD_UNIT_DIR})
endfunction()
velna_install_unit(velna.service)
# The web console's unit comes with the console: without the program it
# would only fail to start.
if(TARGET velna_web AND EXISTS ${_velna_pkg}/velna-web.service)
  velna_install_unit(velna-web.service)
endif()

# ---- Debian package ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velna)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velna IR gateway team <velna@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IR gateway daemon for USB IR transceivers")
set(CPACK_PACKAGE_DESCRIPTION
    "velna_app takes control commands on a native line protocol (TCP 9093) and an\n\
iTach-compatible protocol (TCP 4998), sends IR through up to 24 USB\n\
transceivers and reports the IR codes they receive. lanpoke carries out the\n\
network actions of the code database.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The board gets stripped binaries; the build tree keeps the debug ones.
set(CPACK_STRIP_FILES ON)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps, which
# also works for the cross builds: it reads the ARM libraries of multiarch).
# curl is started by name for HTTP network actions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl")
if(CMAKE_CROSSCOMPILING AND VELNA_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELNA_DEB_ARCH})
endif()

# Maintainer scripts and the conffiles list are generated so that they name
# the configured prefix.
set(_velna_ctl ${CMAKE_BINARY_DIR}/packaging/debian)
set(_velna_conffiles "")
foreach(_f ${_velna_db_files})
  string(APPEND _velna_conffiles "${CMAKE_INSTALL_PREFIX}/data/${_f}\n")
endforeach()
file(WRITE ${_velna_ctl}/conffiles "${_velna_conffiles}")
set(_velna_units velna.service)
if(TARGET velna_web AND EXISTS ${_velna_pkg}/velna-web.service)
  list(APPEND _velna_units velna-web.service)
endif()
list(JOIN _velna_units " " VELNA_UNITS)
foreach(_s postinst prerm postrm)
  configure_file(${_velna_pkg}/deb/${_s}.in ${_velna_ctl}/${_s} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_velna_ctl}/conffiles ${_velna_ctl}/postinst ${_velna_ctl}/prerm ${_velna_ctl}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
