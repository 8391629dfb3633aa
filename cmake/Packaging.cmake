# What an installation holds, for both install forms, and the Debian package made by CPack.
#
# KESTRIN_INSTALL_FORM (src/update) decides the layout:
#   package: the host in lib/kestrin (the local runtime beside it), a `kestrin` command in bin, the desktop
#            entry, icons and AppStream metainfo under share; the package manager owns the files, so the
#            updater is never configured.
#   folder:  one self-contained folder: the host at its top (the runtime beside it), and share/ with the same
#            desktop entry, icons and metainfo for the user to install (install-desktop-entry.sh does it).
# scripts/package.sh builds both from Release builds.
include(GNUInstallDirs)

# Installing (and CPack) takes what the packaging script built under the shared build lock; it must not build
# every other target (the tests) on its own.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
# Folders the installation creates are 0755 whatever the builder's umask (the package's folders too).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(KESTRIN_HOMEPAGE "https://app.kestrin.example" CACHE STRING "The maker's web page named in the AppStream data")
set(KESTRIN_RUNTIME_PROGRAM "" CACHE FILEPATH "The local runtime program shipped beside the host (empty: none)")
set(KESTRIN_ICON_SIZES 16 24 32 48 64 128 256 512)
string(TIMESTAMP KESTRIN_RELEASE_DATE "%Y-%m-%d" UTC)

if(KESTRIN_INSTALL_FORM STREQUAL "package")
  set(kestrin_program_dir "${CMAKE_INSTALL_LIBDIR}/kestrin")
  set(kestrin_share_dir "${CMAKE_INSTALL_DATADIR}")
  set(KESTRIN_DESKTOP_EXEC "kestrin")
else()
  set(kestrin_program_dir ".")
  set(kestrin_share_dir "share")
  # Replaced by the folder's own path when the user installs the entry.
  set(KESTRIN_DESKTOP_EXEC "@KESTRIN_FOLDER@/kestrin")
endif()

set(kestrin_packaging_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/resources/packaging/desktop.in ${kestrin_packaging_out}/${KESTRIN_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/resources/packaging/metainfo.xml.in
               ${kestrin_packaging_out}/${KESTRIN_APP_ID}.metainfo.xml @ONLY)

# PNG icons are drawn from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert)
set(kestrin_icon_files)
if(RSVG_CONVERT)
  foreach(size ${KESTRIN_ICON_SIZES})
    set(png ${kestrin_packaging_out}/icons/${size}/${KESTRIN_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${kestrin_packaging_out}/icons/${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${CMAKE_SOURCE_DIR}/resources/packaging/icon.svg
      DEPENDS ${CMAKE_SOURCE_DIR}/resources/packaging/icon.svg VERBATIM)
    list(APPEND kestrin_icon_files ${png})
    install(FILES ${png} DESTINATION ${kestrin_share_dir}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(kestrin-icons ALL DEPENDS ${kestrin_icon_files})
endif()

install(TARGETS kestrin kestrin-supervisor RUNTIME DESTINATION ${kestrin_program_dir})
# A stripped installation also drops the compiler's identification, as dh_strip does (plain strip keeps it).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program kestrin kestrin-supervisor)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kestrin_program_dir}/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
if(KESTRIN_RUNTIME_PROGRAM)
  install(PROGRAMS ${KESTRIN_RUNTIME_PROGRAM} DESTINATION ${kestrin_program_dir} RENAME kestrin-runtime)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/resources/packaging/icon.svg DESTINATION ${kestrin_share_dir}/icons/hicolor/scalable/apps
        RENAME ${KESTRIN_APP_ID}.svg)
install(FILES ${kestrin_packaging_out}/${KESTRIN_APP_ID}.desktop DESTINATION ${kestrin_share_dir}/applications)
install(FILES ${kestrin_packaging_out}/${KESTRIN_APP_ID}.metainfo.xml DESTINATION ${kestrin_share_dir}/metainfo)

if(KESTRIN_INSTALL_FORM STREQUAL "package")
  # The command on the PATH is a relative link to the program in its own folder.
  file(CREATE_LINK ../lib/kestrin/kestrin ${kestrin_packaging_out}/kestrin SYMBOLIC)
  install(FILES ${kestrin_packaging_out}/kestrin DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/resources/packaging/install-desktop-entry.sh DESTINATION .)
  # Marks the folder as the program's own: the updater replaces only such a folder.
  file(WRITE ${kestrin_packaging_out}/.kestrin-installation
       "This folder is an installation of Kestrin; its updater replaces the folder as a whole.\n")
  install(FILES ${kestrin_packaging_out}/.kestrin-installation DESTINATION .)
endif()

# The Debian package (cpack -G DEB); the folder archive is made by scripts/package.sh from an installation.
set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarnwell)
set(CPACK_PACKAGE_CONTACT "Tarnwell <desktop@tarnwell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop application of the Kestrin agent workspace")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Kestrin is the desktop application of the Kestrin agent workspace service.
Signed in, you give tasks to agents that work in threads, either in the
service or on your own machine, in folders you approve.

The application shows the workspace in a WebKitGTK window, keeps the session
key in the desktop's Secret Service, opens terminals and watches files in the
approved folders, runs the local agent runtime, and notifies you when an agent
needs your approval.]=])
set(CPACK_PACKAGE_INSTALL_DIRECTORY kestrin)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at the first request, not linked, so the library scan does not name it (CURLOPT_PROTOCOLS_STR
# needs 7.85).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# TLS to the service needs the system's certificates; without a Secret Service the session lasts one run.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KESTRIN_HOMEPAGE})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_GENERATOR DEB)

# The package's version is the changelog's newest entry: the program's version and the package revision.
set(kestrin_changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${kestrin_changelog} kestrin_changelog_head LIMIT_COUNT 1)
if(kestrin_changelog_head MATCHES "^kestrin \\(${PROJECT_VERSION}-([0-9A-Za-z.+~]+)\\) ")
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
else()
  # scripts/package.sh refuses to package then; other builds go on.
  message(WARNING "packaging/changelog: the newest entry is not kestrin (${PROJECT_VERSION}-<revision>)")
  set(CPACK_DEBIAN_PACKAGE_RELEASE 0)
endif()

if(KESTRIN_WEB_APP_DIR)
  message(WARNING "packaging/copyright names the npm packages of the workbench; with KESTRIN_WEB_APP_DIR it must "
                  "name those packed into ${KESTRIN_WEB_APP_DIR}")
endif()

# Documentation: the copyright (both forms: the packed npm packages' licences ask for their notices), and for
# the package the Debian changelog and the manual page, compressed as Debian wants them (gzip -9n: no name, no
# time stamp, so the same sources give the same bytes).
string(REGEX REPLACE "^[Cc]opyright[ ]*(©|\\([Cc]\\))?[ ]*" "" kestrin_copyright_holder "${KESTRIN_COPYRIGHT}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${kestrin_packaging_out}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/kestrin.1.in ${kestrin_packaging_out}/kestrin.1 @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT ${kestrin_packaging_out}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9n -c ${kestrin_changelog} > ${kestrin_packaging_out}/changelog.Debian.gz
  DEPENDS ${kestrin_changelog})
add_custom_command(OUTPUT ${kestrin_packaging_out}/kestrin.1.gz
  COMMAND ${GZIP_PROGRAM} -9n -c ${kestrin_packaging_out}/kestrin.1 > ${kestrin_packaging_out}/kestrin.1.gz
  DEPENDS ${kestrin_packaging_out}/kestrin.1)
add_custom_target(kestrin-docs ALL
  DEPENDS ${kestrin_packaging_out}/changelog.Debian.gz ${kestrin_packaging_out}/kestrin.1.gz)

install(FILES ${kestrin_packaging_out}/copyright DESTINATION ${kestrin_share_dir}/doc/kestrin)
if(KESTRIN_INSTALL_FORM STREQUAL "package")
  install(FILES ${kestrin_packaging_out}/changelog.Debian.gz DESTINATION ${kestrin_share_dir}/doc/kestrin)
  install(FILES ${kestrin_packaging_out}/kestrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${kestrin_share_dir}/lintian/overrides
          RENAME kestrin)
endif()

include(CPack)
