# `make package`: one Debian package, cls-pred_<version>_<arch>.deb, with what `cmake --install`
# puts under /usr: the tool, the library with its headers and CMake package, the Python module
# (in Debian's lib/python3/dist-packages), the manual page and bash completion, the README with
# docs/, and Debian's copyright file and changelog (cmake/debian/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cls-pred)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Batch image classifier for trained Caffe classification networks")
# Debian's control file takes the description's lines as they are: each at most 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Classifies folders of images (JPEG, PNG, video frames) with a trained Caffe"
  "network or an ONNX model, run by OpenCV's dnn module or by its own engine on"
  "oneDNN, and writes a summary, a timing table, a detail table and the top"
  "classes per image for each folder, with a report page to open in a browser."
  "Holds the command-line tool cls_pred (with its manual page and bash"
  "completion), the C++ library with its headers and CMake package"
  "(find_package(cls_pred)) and the Python 3 module cls_pred.")
# A distributor's own address goes here; lintian takes any host name with a domain.
set(CLS_PRED_PACKAGE_CONTACT "cls_pred developers <cls-pred-dev@lists.example.org>" CACHE STRING
  "Maintainer of the Debian package (make package)")
set(CPACK_PACKAGE_CONTACT "${CLS_PRED_PACKAGE_CONTACT}")
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules see the prefix /usr (and put the Python module where Debian's python3 looks).
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The binaries without their symbol tables (a Release build holds no debug information to keep
# in a -dbgsym package).
set(CPACK_STRIP_FILES ON)
# The shared libraries the tool and the module load (OpenCV, fmt, X11, the C++ runtime), from
# dpkg-shlibdeps; the module is built for one Python minor version and imports NumPy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(_cls_pred_depends "python3-numpy")
if(CLS_PRED_PYTHON_VERSION)
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" _minor "${CLS_PRED_PYTHON_VERSION}")
  math(EXPR _next "${_minor} + 1")
  set(_cls_pred_depends "python3 (>= ${CLS_PRED_PYTHON_VERSION}), python3 (<< 3.${_next}), ${_cls_pred_depends}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_cls_pred_depends}")
# Building against the library (its CMake package finds these).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libopencv-dev, libfmt-dev, libx11-dev, libprotobuf-dev, libonnx-dev, libdnnl-dev")

# Debian's copyright file and changelog (gzip -9n: no name or time inside) beside the README. The
# changelog's newest entry is for this version, or the package would claim another.
set(_cls_pred_changelog ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_cls_pred_changelog})
file(STRINGS ${_cls_pred_changelog} _cls_pred_changelog_top LIMIT_COUNT 1)
string(REPLACE "." "[.]" _cls_pred_version_pattern "${PROJECT_VERSION}")
if(NOT _cls_pred_changelog_top MATCHES "^cls-pred \\(${_cls_pred_version_pattern}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: its newest entry is not for version ${PROJECT_VERSION} "
    "('${_cls_pred_changelog_top}'); add one")
endif()
set(_cls_pred_changelog_gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${_cls_pred_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${_cls_pred_changelog} ${_cls_pred_changelog_gz}
  DEPENDS ${_cls_pred_changelog} VERBATIM)
add_custom_target(cls_pred_debian_changelog ALL DEPENDS ${_cls_pred_changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${_cls_pred_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/cls-pred)
include(CPack)
