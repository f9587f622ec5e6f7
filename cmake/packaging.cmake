# Debian packages, made by cpack in a build directory:
#   light-test       the tool in /opt/light-test/bin, so that its logs directory
#                    is /opt/light-test/bin/logs, with light_chart and
#                    light_archive beside it, all on PATH through /usr/bin, a
#                    systemd unit that runs the tool at boot, and a timer that
#                    archives its lines every hour;
#   light-test-mqtt  the companion that publishes the readings to MQTT for
#                    Home Assistant: Python, so one package (architecture
#                    all) for every board;
#   light-test-web   the board's page: light_web and the socket systemd
#                    listens on for it.

set(LIGHT_TEST_PREFIX /opt/light-test)

# Man pages, from their scdoc sources, compressed as Debian wants them and
# dated by the release (the changelog's top entry), not by the build.
find_program(SCDOC scdoc REQUIRED)
execute_process(COMMAND dpkg-parsechangelog -l ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog -STimestamp
                OUTPUT_VARIABLE release_time OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# A new changelog entry dates the pages anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
function(light_test_man_page name section component)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.${section}.gz)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${name}.${section}.scd)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${release_time}
            sh -c "${SCDOC} < '${source}' | gzip -n -9 > '${page}'"
    DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(man-${name} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION /usr/share/man/man${section} COMPONENT ${component})
endfunction()

# The maintainer scripts: the package's own, with the systemd steps that are
# the same for every unit (enable, restart, stop, mask, purge) put in at
# "#SYSTEMD#" for the units given, in their order, as debhelper does.
function(light_test_maintainer_scripts out_var directory)
  set(scripts)
  string(JOIN " " units ${ARGN})
  foreach(kind postinst prerm postrm)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${directory}/${kind} script)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/${kind} steps)
    string(REPLACE "@UNITS@" "${units}" steps "${steps}")
    string(REPLACE "#SYSTEMD#\n" "${steps}" script "${script}")
    set(made ${CMAKE_CURRENT_BINARY_DIR}/control/${directory}/${kind})
    file(WRITE ${made} "${script}")
    list(APPEND scripts ${made})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${directory}/postinst ${directory}/prerm ${directory}/postrm
               packaging/systemd/postinst packaging/systemd/prerm packaging/systemd/postrm)
  set(${out_var} ${scripts} PARENT_SCOPE)
endfunction()

# Debian wants each package's changelog compressed, with no timestamp in it.
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND gzip -n -9 -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
add_custom_target(changelog ALL DEPENDS ${changelog_gz})

# --- light-test ---------------------------------------------------------------

install(TARGETS light_test light_chart light_archive RUNTIME DESTINATION ${LIGHT_TEST_PREFIX}/bin
        COMPONENT tool)
# On a user's PATH: links, so that the tool still runs from /opt/light-test/bin
# and logs beside itself there.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/links)
foreach(command light_test light_chart light_archive)
  file(CREATE_LINK ${LIGHT_TEST_PREFIX}/bin/${command} ${CMAKE_CURRENT_BINARY_DIR}/links/${command} SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/links/${command} DESTINATION /usr/bin COMPONENT tool)
endforeach()
light_test_man_page(light_test 1 tool)
light_test_man_page(light_chart 1 tool)
light_test_man_page(light_archive 1 tool)
# Run by the unit before each start: says which bus and why, and with "auto"
# finds every sensor (find-sensors does the looking).
install(PROGRAMS packaging/find-bus DESTINATION ${LIGHT_TEST_PREFIX}/libexec COMPONENT tool)
install(TARGETS find_sensors RUNTIME DESTINATION ${LIGHT_TEST_PREFIX}/libexec COMPONENT tool)
install(FILES packaging/light-test.service packaging/light-test-archive.service
              packaging/light-test-archive.timer
        DESTINATION /lib/systemd/system COMPONENT tool)
# The archive's settings; without them, every day is kept. The tool's: its
# calibration, which light_calibrate (root's command) sets.
install(FILES packaging/archive.conf packaging/light-test.conf DESTINATION /etc/light-test
        COMPONENT tool)
install(TARGETS light_calibrate RUNTIME DESTINATION /usr/sbin COMPONENT tool)
light_test_man_page(light_calibrate 8 tool)
# The bus device comes from the i2c-dev module: loaded at every boot.
install(FILES packaging/modules-load.conf DESTINATION /usr/lib/modules-load.d
        RENAME light-test.conf COMPONENT tool)
install(FILES packaging/copyright ${changelog_gz} DESTINATION /usr/share/doc/light-test COMPONENT tool)
install(FILES README.md docs/board.md docs/i2c-bus.md docs/monitoring.md docs/repository.md
        DESTINATION /usr/share/doc/light-test COMPONENT tool)
# Many boards, one view: the mtail program where Debian's mtail finds it, a
# drop-in that has mtail follow the log in the board's time zone, and the
# alert rules and console page for the central Prometheus.
install(FILES monitoring/light_test.mtail DESTINATION /etc/mtail COMPONENT tool)
install(FILES monitoring/mtail-light-test.conf DESTINATION /lib/systemd/system/mtail.service.d
        RENAME light-test.conf COMPONENT tool)
install(FILES monitoring/light_test.rules.yml DESTINATION /usr/share/light-test/monitoring COMPONENT tool)
install(FILES monitoring/consoles/light.html DESTINATION /usr/share/light-test/monitoring/consoles
        COMPONENT tool)
# Each override the package carries says why, in the comment line above it.
file(READ packaging/lintian-overrides lintian_overrides)
if(LIGHT_TEST_STATIC)
  foreach(command opt/light-test/bin/light_test opt/light-test/bin/light_chart
                  opt/light-test/bin/light_archive usr/sbin/light_calibrate
                  opt/light-test/libexec/find-sensors)
    string(APPEND lintian_overrides
           "# One executable for every 32-bit ARM board, ARMv6 included, whatever its libraries.\n"
           "light-test: statically-linked-binary [${command}]\n")
  endforeach()
  foreach(command opt/light-test/bin/light_chart opt/light-test/bin/light_archive
                  usr/sbin/light_calibrate)
    string(APPEND lintian_overrides
           "# Static for every 32-bit ARM board: zlib (armel's, which ARMv6 runs) is linked in.\n"
           "light-test: embedded-library zlib [${command}]\n")
  endforeach()
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides "${lintian_overrides}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME light-test COMPONENT tool)

# --- light-test-mqtt ----------------------------------------------------------

install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/light-test-mqtt DESTINATION /usr/sbin COMPONENT mqtt)
install(FILES mqtt/light-test-mqtt.service DESTINATION /lib/systemd/system COMPONENT mqtt)
# As shipped it holds no password: the package's postinst makes it readable
# by root and the service's group only, before anyone writes one into it.
install(FILES mqtt/mqtt.conf DESTINATION /etc/light-test COMPONENT mqtt)
light_test_man_page(light-test-mqtt 8 mqtt)
install(FILES packaging/copyright ${changelog_gz} DESTINATION /usr/share/doc/light-test-mqtt COMPONENT mqtt)

# --- light-test-web -----------------------------------------------------------

# The page's daemon, its socket (which systemd listens on: a board without
# this package opens no port) and service, settings and man page.
install(TARGETS light_web RUNTIME DESTINATION /usr/sbin COMPONENT web)
install(FILES packaging/web/light-test-web.socket packaging/web/light-test-web.service
        DESTINATION /lib/systemd/system COMPONENT web)
# As shipped it holds no password: the package's postinst makes it readable
# by root and the service's group only, before anyone writes one into it.
install(FILES packaging/web/web.conf DESTINATION /etc/light-test COMPONENT web)
light_test_man_page(light_web 8 web)
install(FILES packaging/copyright ${changelog_gz} DESTINATION /usr/share/doc/light-test-web COMPONENT web)
if(LIGHT_TEST_STATIC)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides-web
       "# One executable for every 32-bit ARM board, ARMv6 included, whatever its libraries.\n"
       "light-test-web: statically-linked-binary [usr/sbin/light_web]\n"
       "# Static for every 32-bit ARM board: zlib (armel's, which ARMv6 runs) is linked in.\n"
       "light-test-web: embedded-library zlib [usr/sbin/light_web]\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides-web DESTINATION /usr/share/lintian/overrides
          RENAME light-test-web COMPONENT web)
endif()

# --- cpack --------------------------------------------------------------------

# The tool's package's architecture is the one the tool is built for, unless
# the toolchain names another (a static tool runs on more than its
# libraries' architecture).
if(DEFINED LIGHT_TEST_PACKAGE_ARCH)
  set(deb_arch ${LIGHT_TEST_PACKAGE_ARCH})
elseif(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool mqtt web)
set(CPACK_PACKAGE_NAME light-test)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Every file names its place: the companion's package has nothing in /opt.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "light-test developers <dev@light-test.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME light-test)
set(CPACK_DEBIAN_TOOL_PACKAGE_ARCHITECTURE ${deb_arch})
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
       "ambient light measuring tool for BH1750-type I2C sensors\n"
       "Finds an ambient light sensor with the BH1750 command set at 0x23 or 0x5C\n"
       "on the I2C bus and logs its reading in lux once a second, to standard\n"
       "output and to a size-rotated file in /opt/light-test/bin/logs. A systemd\n"
       "unit runs it at boot as the unprivileged user light-test, with access to\n"
       "the bus device and its logs only, and restarts it while the sensor is not\n"
       "answering. A timer runs light_archive every hour, which keeps every line\n"
       "of the log, by day, in gzip files in /var/lib/light-test/archive, for as\n"
       "long as wanted. light_chart turns the logs and the archive into a chart, a\n"
       "summary, a table by day and CSV.")
# Dependencies come from the shared libraries the programs link (none for
# static programs), plus what the service needs: its user is made with
# adduser, i2c-tools makes the group i2c and the udev rule that gives it the
# bus device, and debconf asks for the bus. light_chart draws with gnuplot.
if(LIGHT_TEST_STATIC)
  set(shlibdeps OFF)
else()
  set(shlibdeps ON)
endif()
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ${shlibdeps})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "adduser, i2c-tools, debconf (>= 0.5) | debconf-2.0")
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot")
# mtail turns the log into metrics for Prometheus; the tool does not need it.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "mtail, light-test-mqtt")
light_test_maintainer_scripts(tool_scripts packaging light-test.service light-test-archive.timer)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/config
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/templates
    ${tool_scripts})

set(CPACK_DEBIAN_MQTT_PACKAGE_NAME light-test-mqtt)
set(CPACK_DEBIAN_MQTT_PACKAGE_ARCHITECTURE all)
string(CONCAT CPACK_DEBIAN_MQTT_DESCRIPTION
       "light-test's readings on MQTT, for Home Assistant\n"
       "Follows the log of light-test's tool and publishes each reading in lux to\n"
       "an MQTT broker (such as mosquitto, or Home Assistant's own), with Home\n"
       "Assistant's MQTT discovery: the sensor appears there with nothing to\n"
       "configure. A failed reading is never published: the sensor shows as\n"
       "unavailable instead, as it does while the tool is not measuring. For\n"
       "plants, the daily light integral of the last 24 hours and of yesterday\n"
       "are two more sensors. User, password and TLS are set in\n"
       "/etc/light-test/mqtt.conf.")
set(CPACK_DEBIAN_MQTT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_MQTT_PACKAGE_DEPENDS
    "python3, python3-paho-mqtt, light-test (>= ${PROJECT_VERSION}), adduser")
set(CPACK_DEBIAN_MQTT_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients")
light_test_maintainer_scripts(mqtt_scripts packaging/mqtt light-test-mqtt.service)
set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/mqtt/conffiles ${mqtt_scripts})

set(CPACK_DEBIAN_WEB_PACKAGE_NAME light-test-web)
set(CPACK_DEBIAN_WEB_PACKAGE_ARCHITECTURE ${deb_arch})
string(CONCAT CPACK_DEBIAN_WEB_DESCRIPTION
       "light-test's readings as a page in any browser on the network\n"
       "Serves the board's own page on port 8423: the reading as the tool logs it,\n"
       "and any day, week, month or the year of the logs and the archive as an\n"
       "interactive chart, with a table by day and CSV. Read-only, with limits on\n"
       "connections and requests, an optional password, and the chart library\n"
       "(libjs-dygraphs) served from the board: it needs no internet. systemd\n"
       "listens on the port and starts the daemon at the first connection, as an\n"
       "unprivileged user without network, devices or write access of its own.")
set(CPACK_DEBIAN_WEB_PACKAGE_SHLIBDEPS ${shlibdeps})
set(CPACK_DEBIAN_WEB_PACKAGE_DEPENDS "light-test (>= ${PROJECT_VERSION}), libjs-dygraphs, adduser")
light_test_maintainer_scripts(web_scripts packaging/web light-test-web.socket)
set(CPACK_DEBIAN_WEB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/web/conffiles ${web_scripts})

# dpkg-shlibdeps looks up the libraries of the package's architecture.
set(LIGHT_TEST_DEB_ARCH ${deb_arch})
configure_file(cmake/cpack-project-config.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack-project-config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-project-config.cmake)
include(CPack)
