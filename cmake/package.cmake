# `make package`: one Debian package, cls-pred_<version>_<arch>.deb, with what `cmake --install`
# puts under /usr: the tool, the library with its headers and CMake package, the Python module
# (in Debian's lib/python3/dist-packages) and the README.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cls-pred)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Batch image classifier for trained Caffe classification networks")
set(CPACK_PACKAGE_DESCRIPTION "Classifies folders of JPEG images with a trained Caffe network (through \
OpenCV's dnn module) and writes a summary, a timing table and a detail table per folder. Holds the \
command-line tool cls_pred, the C++ library with its headers and CMake package (find_package(cls_pred)) \
and the Python 3 module cls_pred.")
set(CPACK_PACKAGE_CONTACT "cls_pred developers <cls-pred@localhost>")
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules see the prefix /usr (and put the Python module where Debian's python3 looks).
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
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
include(CPack)
