# Runs when installing, after dornavelt_source_dir, dornavelt_binary_dir and dornavelt_bindir
# are set: the unit names the binary and the configuration files where this prefix puts them.
# The package installs into /usr with its configuration in /etc, as GNUInstallDirs places
# SYSCONFDIR for /usr; any other prefix keeps everything below itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(DORNAVELT_SYSCONFDIR "/etc")
else()
  set(DORNAVELT_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(DORNAVELT_BINDIR "${CMAKE_INSTALL_PREFIX}/${dornavelt_bindir}")
# One file per destination, so that installs into different places may run at once.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit "${dornavelt_binary_dir}/unit-${destination}/dornavelt.service")
configure_file("${dornavelt_source_dir}/dornavelt.service.in" "${unit}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${unit}")
file(INSTALL DESTINATION "${DORNAVELT_SYSCONFDIR}/default" TYPE FILE
     FILES "${dornavelt_source_dir}/dornavelt.default" RENAME dornavelt)
# The directory holds passwords and tokens: root only.
file(INSTALL DESTINATION "${DORNAVELT_SYSCONFDIR}/dornavelt" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE FILES "${dornavelt_source_dir}/users.json")
