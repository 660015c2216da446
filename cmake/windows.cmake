# The Windows configuration's dependencies, from the prefix that
# scripts/windows-deps.sh builds (UVO_WINDOWS_DEPS), as the same targets the
# Linux build finds: OpenSSL::SSL/Crypto, ZLIB::ZLIB, ICU::uc/i18n,
# PkgConfig::CARES, MCRYPT_LIBRARY, nlohmann_json, GTest, benchmark and the
# stand-in's Lua.
# Every library is static; what they need from Windows is named here.
if(NOT UVO_WINDOWS_DEPS)
  message(FATAL_ERROR "UVO_WINDOWS_DEPS is not set: run scripts/windows-deps.sh and pass its prefix")
endif()
set(deps ${UVO_WINDOWS_DEPS})

set(OPENSSL_ROOT_DIR ${deps})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# ICU's static libraries carry an "s"; the data library comes last.
function(uvo_static_library target file)
  find_library(UVO_LIB_${file} NAMES ${file} PATHS ${deps}/lib NO_DEFAULT_PATH REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${UVO_LIB_${file}})
endfunction()
uvo_static_library(ICU::data libsicudt.a)
uvo_static_library(ICU::uc libsicuuc.a)
uvo_static_library(ICU::i18n libsicuin.a)
set_target_properties(ICU::uc PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION INTERFACE_LINK_LIBRARIES "ICU::data;advapi32")
set_target_properties(ICU::i18n PROPERTIES INTERFACE_LINK_LIBRARIES ICU::uc)

# c-ares, static (CARES_STATICLIB: no dllimport in its header).
uvo_static_library(uvo_cares libcares.a)
set_target_properties(uvo_cares PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;advapi32;iphlpapi")
add_library(PkgConfig::CARES INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::CARES PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB INTERFACE_LINK_LIBRARIES uvo_cares)

# libmcrypt marks its functions __declspec(dllexport) (win32_comp.h), which
# would export them all from UVO.4DX: the build links a copy of the archive
# without those marks (the .drectve sections that carry them).
find_library(UVO_MCRYPT_ARCHIVE NAMES libmcrypt.a PATHS ${deps}/lib NO_DEFAULT_PATH REQUIRED)
set(MCRYPT_LIBRARY ${CMAKE_BINARY_DIR}/libmcrypt-unexported.a)
if(NOT EXISTS ${MCRYPT_LIBRARY} OR ${UVO_MCRYPT_ARCHIVE} IS_NEWER_THAN ${MCRYPT_LIBRARY})
  execute_process(COMMAND ${UVO_MINGW_TRIPLE}-objcopy --remove-section=.drectve ${UVO_MCRYPT_ARCHIVE} ${MCRYPT_LIBRARY}
    COMMAND_ERROR_IS_FATAL ANY)
endif()
include_directories(SYSTEM ${deps}/include)

# nlohmann/json is headers only: Debian's copy, staged alone so that no
# other header of the build machine is seen.
set(UVO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${UVO_HOST_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${UVO_HOST_HEADERS}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${UVO_HOST_HEADERS})

set(GTest_DIR ${deps}/lib/cmake/GTest)
find_package(GTest REQUIRED CONFIG)
if(EXISTS ${deps}/lib/cmake/benchmark)
  set(benchmark_DIR ${deps}/lib/cmake/benchmark)
endif()

uvo_static_library(uvo_lua liblua5.4-c++.a)
add_library(PkgConfig::LUACPP INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::LUACPP PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include/lua5.4
  INTERFACE_LINK_LIBRARIES uvo_lua)

# Programs carry their runtime (libstdc++, libgcc, winpthread) inside, so
# that they run from any folder, Wine's included.
add_link_options(-static)

# Tests and build-time tools run through Wine, in a prefix of the build's
# own (made on first use), with Wine's own messages off.
set(UVO_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${UVO_WINE_RUN} @ONLY FILE_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${UVO_WINE_RUN})
