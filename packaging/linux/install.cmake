# What a Linux installation holds, and the Debian package made from it with CPack
# (scripts/package). Included from the top-level CMakeLists.txt after the targets exist.
include(GNUInstallDirs)
set(DORVEX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS dorvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DORVEX_PACKAGING_DIR}/ru.dorvex.app.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${DORVEX_PACKAGING_DIR}/ru.dorvex.app.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/ru.dorvex.app.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ru.dorvex.app.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The smaller pictures are icons/icon.png scaled down once (ImageMagick, Lanczos) and kept here.
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ru.dorvex.app.png)
foreach(size 32 48 64 128)
  install(FILES ${DORVEX_PACKAGING_DIR}/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ru.dorvex.app.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorvex)
set(CPACK_PACKAGE_VENDOR Dorvex)
set(CPACK_PACKAGE_CONTACT "Dorvex <support@dorvex.ru>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice typing into any application (push to talk)")
set(CPACK_PACKAGE_DESCRIPTION
    "Hold Ctrl and Super, speak and let go: the recognised text is pasted where the cursor is.\nNeeds an account of the Dorvex service, a microphone and the network.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${DORVEX_WEBSITE_ORIGIN})
# The dependencies come from the libraries the binary links (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page tests' and the benchmarks' programs are not part of an installation.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)

if(DORVEX_TESTS)
  find_program(DORVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(DORVEX_DPKG_SHLIBDEPS)
    add_test(NAME packaging.deb COMMAND ${DORVEX_PACKAGING_DIR}/package_test.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(packaging.deb PROPERTIES TIMEOUT 300)
  endif()
endif()
