# Finds oneTBB (TBB::tbb) and Eigen (Eigen3::Eigen) for the core, the same way for the module that
# pip builds and for the C++ tests that CMake builds directly.
#
# Both come from PyPI, installed for the Python interpreter that CMake finds (Python_EXECUTABLE;
# scikit-build-core passes the one that builds the module, tests/test_native_core.py its own):
#   - tbb-devel: headers in <prefix>/include and lib/cmake/tbb/TBBConfig.cmake, with libtbb.so.12
#     in <prefix>/lib from its dependency tbb, <prefix> being the installing environment's data
#     prefix (the virtual environment, ~/.local for a user install, /usr/local, ...);
#   - cmeel-eigen: headers and CMake files under site-packages/cmeel.prefix.
# pip installs them as build requirements of the module (pyproject.toml), and with the test extra
# for the C++ tests. Where they are not installed (PyPI has oneTBB wheels for x86-64 only) and in a
# cross build, CMake's usual search applies instead (a system's oneTBB and Eigen, or
# CMAKE_PREFIX_PATH / the toolchain's root).

set(VELK_TBB_FROM_PYTHON "")
set(VELK_EIGEN_FROM_PYTHON "")
if(NOT CMAKE_CROSSCOMPILING)
  find_package(Python 3.11 COMPONENTS Interpreter)
  if(Python_Interpreter_FOUND)
    # One line per distribution found: its name and the directory of its CMake package file.
    set(velk_locate_script [=[
import importlib.metadata as metadata
import pathlib
for name, config in (("tbb-devel", "TBBConfig.cmake"), ("cmeel-eigen", "Eigen3Config.cmake")):
    try:
        files = metadata.distribution(name).files or []
    except metadata.PackageNotFoundError:
        continue
    for file in files:
        if file.name == config:
            print(name + "=" + pathlib.Path(file.locate()).resolve().parent.as_posix())
            break
]=])
    execute_process(COMMAND "${Python_EXECUTABLE}" -c "${velk_locate_script}"
                    OUTPUT_VARIABLE velk_located OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE velk_locate_status)
    if(velk_locate_status EQUAL 0)
      string(REPLACE "\n" ";" velk_located "${velk_located}")
      foreach(line IN LISTS velk_located)
        if(line MATCHES "^tbb-devel=(.*)$")
          set(VELK_TBB_FROM_PYTHON "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^cmeel-eigen=(.*)$")
          set(VELK_EIGEN_FROM_PYTHON "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endif()
  endif()
endif()

if(VELK_TBB_FROM_PYTHON)
  # Forced, so that a build directory configured before with another oneTBB changes over too.
  set(TBB_DIR "${VELK_TBB_FROM_PYTHON}" CACHE PATH "oneTBB's CMake package directory" FORCE)
  find_package(TBB CONFIG REQUIRED COMPONENTS tbb)
  message(STATUS "oneTBB ${TBB_VERSION} from the PyPI package tbb-devel: ${VELK_TBB_FROM_PYTHON}")
else()
  find_package(TBB CONFIG COMPONENTS tbb)
  if(NOT TBB_FOUND)
    message(FATAL_ERROR "oneTBB not found. Install the PyPI package tbb-devel for the Python that "
                        "builds velk ('${Python_EXECUTABLE} -m pip install tbb-devel'), or, where "
                        "PyPI has no oneTBB wheel for this processor, the system's oneTBB "
                        "(Debian: 'apt-get install libtbb-dev').")
  endif()
  message(STATUS "oneTBB ${TBB_VERSION} from ${TBB_DIR}")
endif()

if(VELK_EIGEN_FROM_PYTHON)
  set(Eigen3_DIR "${VELK_EIGEN_FROM_PYTHON}" CACHE PATH "Eigen's CMake package directory" FORCE)
  find_package(Eigen3 3.3 CONFIG REQUIRED)
  message(STATUS "Eigen ${Eigen3_VERSION} from the PyPI package cmeel-eigen: "
                 "${VELK_EIGEN_FROM_PYTHON}")
else()
  find_package(Eigen3 3.3 CONFIG)
  if(NOT Eigen3_FOUND)
    message(FATAL_ERROR "Eigen 3.3 or later not found. Install the PyPI package cmeel-eigen for "
                        "the Python that builds velk ('${Python_EXECUTABLE} -m pip install "
                        "cmeel-eigen'), or the system's Eigen (Debian: 'apt-get install "
                        "libeigen3-dev').")
  endif()
  message(STATUS "Eigen ${Eigen3_VERSION} from ${Eigen3_DIR}")
endif()
