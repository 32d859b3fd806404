# How the agent's libraries are linked. With PLOVIK_STATIC_LIBRARIES (the
# release build and the package) Boost.URL, OpenSSL, ICU, libstdc++ and
# libgcc are linked statically: the agent starts faster (no relocation of
# half a dozen shared libraries) and holds less memory. glibc stays shared:
# name look-ups load its resolver modules at run time. ICU's data library is
# replaced by an empty package (icu_empty_data.cc), since everything the agent
# uses of ICU is built into its common library.
#
# Sets PLOVIK_LIBRARIES (to link, in this order) and PLOVIK_LINK_OPTIONS.
option(PLOVIK_STATIC_LIBRARIES
       "Link Boost.URL, OpenSSL, ICU, libstdc++ and libgcc statically (glibc stays shared)" OFF)

# The Windows build links its own static libraries (windows_dependencies.cmake)
# through the same targets; this switch is for the native build only.
if(NOT PLOVIK_STATIC_LIBRARIES OR WIN32)
  set(PLOVIK_LIBRARIES Boost::url OpenSSL::SSL OpenSSL::Crypto ICU::uc)
  set(PLOVIK_LINK_OPTIONS)
  return()
endif()

set(PLOVIK_LIBRARIES)
foreach(library boost_url ssl crypto icuuc)
  find_library(PLOVIK_STATIC_${library} NAMES lib${library}.a REQUIRED)
  list(APPEND PLOVIK_LIBRARIES ${PLOVIK_STATIC_${library}})
endforeach()

# After ICU's common library, which refers to the data package's entry point.
add_library(plovik_icu_empty_data STATIC ${CMAKE_CURRENT_LIST_DIR}/icu_empty_data.cc)
target_include_directories(plovik_icu_empty_data PRIVATE ${ICU_INCLUDE_DIRS})
list(APPEND PLOVIK_LIBRARIES plovik_icu_empty_data ${CMAKE_DL_LIBS})
# Sections that nothing refers to (of the archives built with one section
# per function) are left out.
set(PLOVIK_LINK_OPTIONS -static-libstdc++ -static-libgcc -Wl,--gc-sections)
