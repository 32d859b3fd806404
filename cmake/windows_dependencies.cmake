# The libraries of the Windows cross build. OpenSSL and ICU come from
# tools/build-windows-deps (cross-built once, cached outside the clone); the
# header-only Boost and nlohmann/json are Debian's, reached through a folder
# holding only links to them, since /usr/include itself would bring in the
# Linux C library's headers.
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/tools/build-windows-deps
  OUTPUT_VARIABLE PLOVIK_WIN_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0)
  message(FATAL_ERROR "tools/build-windows-deps failed")
endif()
message(STATUS "Windows libraries: ${PLOVIK_WIN_DEPS}")

set(header_links ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${header_links})
foreach(name boost nlohmann)
  file(CREATE_LINK /usr/include/${name} ${header_links}/${name} SYMBOLIC)
endforeach()

add_library(plovik_host_headers INTERFACE)
target_include_directories(plovik_host_headers SYSTEM INTERFACE ${header_links})
add_library(Boost::headers ALIAS plovik_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS plovik_host_headers)

# Boost.URL is compiled into the agent from its own sources (the Debian
# library is a Linux one).
add_library(plovik_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url.cc)
target_link_libraries(plovik_boost_url PUBLIC plovik_host_headers)
add_library(Boost::url ALIAS plovik_boost_url)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${PLOVIK_WIN_DEPS}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${PLOVIK_WIN_DEPS}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${PLOVIK_WIN_DEPS}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Only the common library, with the stub data library: case mapping, white
# space and the UTF conversions have their tables compiled in.
add_library(ICU::data STATIC IMPORTED)
set_target_properties(ICU::data PROPERTIES
  IMPORTED_LOCATION ${PLOVIK_WIN_DEPS}/lib/libsicudt.a)
add_library(ICU::uc STATIC IMPORTED)
set_target_properties(ICU::uc PROPERTIES
  IMPORTED_LOCATION ${PLOVIK_WIN_DEPS}/lib/libsicuuc.a
  INTERFACE_INCLUDE_DIRECTORIES ${PLOVIK_WIN_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES "ICU::data;advapi32")

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# A function that falls off its end returns garbage (wmain has no implicit
# return 0 either).
add_compile_options(-Werror=return-type)
