# Helpers that every folder uses.
#
# ostrel_module(<name> [SOURCES f...] [LIBS l...] [DEPENDS m...])
#   Declares the static library ostrel_<name> of lib/<name>. Without SOURCES every .cpp file of
#   the folder is taken. DEPENDS names the modules (without the ostrel_ prefix) whose headers and
#   functions this one uses. Modules link only external libraries (LIBS); the modules themselves are
#   linked together as one group through ostrel_all, because the base layers call each other
#   (Panic logs, the log formats, the formatter panics).
#
# ostrel_test(<name> [SOURCES f...] [LIBS l...] [ROOT])
#   Declares the GoogleTest executable test_<name>, linked with every module. Without SOURCES
#   every .cpp file of the folder is taken. ROOT marks tests that need root, FUSE, loop devices
#   or mount(8): they carry the label "root" and run serially.

function(ostrel_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(ostrel_${name} STATIC ${ARG_SOURCES})
  set_property(TARGET ostrel_${name} PROPERTY OSTREL_DEPENDS ${ARG_DEPENDS})
  target_include_directories(ostrel_${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/lib/public
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(ostrel_${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULES ostrel_${name})
endfunction()

# Called once after lib/ is read: the group of all modules that programs and tests link.
function(ostrel_finish_modules)
  get_property(modules GLOBAL PROPERTY OSTREL_MODULES)
  add_library(ostrel_all INTERFACE)
  target_include_directories(ostrel_all INTERFACE ${PROJECT_SOURCE_DIR}/lib/public)
  target_link_libraries(ostrel_all INTERFACE "$<LINK_GROUP:RESCAN,${modules}>")
endfunction()

function(ostrel_test name)
  cmake_parse_arguments(ARG "ROOT" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                                 ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(test_${name} PRIVATE ostrel_all GTest::gtest GTest::gmock
                                             GTest::gtest_main ${ARG_LIBS})
  # Listing the cases happens when ctest starts; a loaded machine may need more than the
  # default 5 s to start a sanitised executable. A case that hangs fails after 300 s instead of
  # holding the whole run.
  if(ARG_ROOT)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS root RUN_SERIAL TRUE TIMEOUT 300)
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(ostrel_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
