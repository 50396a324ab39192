# `cmake --install`: the library, every header of its tree and its CMake package
# (find_package(cls_pred), target cls_pred::cls_pred). The tool and the Python module install
# from their own folders; the README and its docs/ pages go with the documentation.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS cls_pred EXPORT cls_predTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# All of them, so that every header a public one includes is there too; the workers' log capture
# and the Caffe reader and native engine (their headers use the messages generated in the build
# tree), which only the library's own sources include, stay internal.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/cls_pred/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cls_pred
  FILES_MATCHING PATTERN "*.h" PATTERN "log_capture.h" EXCLUDE PATTERN "caffe" EXCLUDE PATTERN "native" EXCLUDE)

set(CLS_PRED_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cls_pred)
install(EXPORT cls_predTargets NAMESPACE cls_pred:: DESTINATION ${CLS_PRED_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cls_predConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cls_predConfig.cmake INSTALL_DESTINATION ${CLS_PRED_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cls_predConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cls_predConfig.cmake ${PROJECT_BINARY_DIR}/cls_predConfigVersion.cmake
  DESTINATION ${CLS_PRED_CMAKE_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/cls-pred)
# The pages the README links to, at the same relative place.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/cls-pred/docs
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
