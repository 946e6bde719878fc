# make install and make package (a .deb built by CPack). Only the service is
# installed, so installing builds nothing else: the test targets stay out of it.
include(GNUInstallDirs)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS bugdrop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md CHANGELOG.md bugdrop.sample.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY contrib/nginx DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
# Below the prefix, which systemd searches for /usr and /usr/local alike, with
# ExecStart naming the binary where this installation puts it.
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/contrib/bugdrop.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/bin/\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/generated/bugdrop.service\" \"\${unit}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/generated/bugdrop.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")")
# The configuration the unit reads. In the package it is a conffile, which dpkg keeps
# when the administrator has changed it; make install never replaces an existing one.
install(CODE "
  set(conf \"\$ENV{DESTDIR}/etc/bugdrop/bugdrop.yaml\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Kept: \${conf}\")
  else()
    # file(INSTALL) puts DESTDIR in front of an absolute destination itself.
    file(INSTALL \"${CMAKE_SOURCE_DIR}/bugdrop.sample.yaml\" DESTINATION /etc/bugdrop
         RENAME bugdrop.yaml)
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bugdrop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "bugdrop maintainers <bugdrop@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collects bug reports over HTTP and forwards them")
set(CPACK_PACKAGE_DESCRIPTION
  "bugdrop stores bug reports that client applications post, with their logs and attachments, and forwards them to GitHub or GitLab issues, Slack, e-mail and webhooks.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Depends come from the shared libraries the binary links; adduser is for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Outbound HTTPS trusts the system store; content types come from /etc/mime.types.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, media-types")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/contrib/debian/conffiles
  ${CMAKE_SOURCE_DIR}/contrib/debian/postinst
  ${CMAKE_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
