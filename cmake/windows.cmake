# The project's Windows build: the MinGW-w64 toolchain plus the libraries
# that scripts/deps windows cross-built, passed as
#   -DVELMARO_WINDOWS_DEPS="<openssl prefix>;<curl prefix>;<re2 prefix>"
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake")

if(VELMARO_WINDOWS_DEPS)
  set(OPENSSL_USE_STATIC_LIBS ON)
  # pkg-config sees the cross-built libraries only, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
  foreach(prefix IN LISTS VELMARO_WINDOWS_DEPS)
    if(EXISTS "${prefix}/lib/pkgconfig")
      set(ENV{PKG_CONFIG_LIBDIR} "$ENV{PKG_CONFIG_LIBDIR}:${prefix}/lib/pkgconfig")
    endif()
  endforeach()

  # The header-only libraries come from the host's Debian packages. The host's
  # /usr/include must never be on the search path (its C library headers would
  # shadow MinGW's), so a folder of links to just those libraries stands in.
  set(host_headers "${CMAKE_BINARY_DIR}/windows-host-headers")
  foreach(lib boost nlohmann fmt date)
    if(NOT EXISTS "${host_headers}/include/${lib}")
      file(MAKE_DIRECTORY "${host_headers}/include")
      file(CREATE_LINK "/usr/include/${lib}" "${host_headers}/include/${lib}" SYMBOLIC)
    endif()
  endforeach()
  # -Wno-restrict: g++ 12 warns falsely inside std::string's operator+ at -O2
  # (its bug 105329), which the Release build of velmaro.exe hits.
  set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${host_headers}/include -D_WIN32_WINNT=0x0601 -DUNICODE -D_UNICODE -DNOMINMAX -Wno-restrict")
  list(APPEND CMAKE_FIND_ROOT_PATH "${host_headers}")
  # fmt in header-only mode; nlohmann/json is header-only anyway.
  file(WRITE "${host_headers}/lib/cmake/fmt/fmt-config.cmake"
    "add_library(fmt::fmt INTERFACE IMPORTED)\n"
    "set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)\n")
  file(WRITE "${host_headers}/lib/cmake/nlohmann_json/nlohmann_json-config.cmake"
    "add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n")
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_INCLUDE_DIR "${host_headers}/include")
endif()
