# Helpers that every folder uses.
#
# ostrel_module(<name> [SOURCES f...] [LIBS l...] [DEPENDS m...])
#   Declares the static library ostrel_<name> of lib/<name>. Without SOURCES every .cpp file of
#   the folder is taken. DEPENDS names the modules (without the ostrel_ prefix) whose headers and
#   functions this one uses; the library links exactly those (and the core group below), so a
#   call into a module it does not name fails to link in a program that uses only this module.
#   DEPENDS may name modules declared later, in lib/ or apps/.
#
# ostrel_test(<name> [SOURCES f...] [LIBS l...] [DEPENDS m...] [ENVIRONMENT v=x...] [ROOT]
#             [SIDE_BY_SIDE case...] [LONG case...])
#   Declares the GoogleTest executable test_<name>. With DEPENDS it links those modules (and
#   what they link); without, every module. Without SOURCES every .cpp file of the folder is
#   taken. ENVIRONMENT sets variables for the cases when CTest runs them. ROOT marks tests that
#   need root, FUSE, loop devices or mount(8): they carry the label "root" and each runs alone
#   (RUN_SERIAL), unless named in SIDE_BY_SIDE.
#   SIDE_BY_SIDE names root cases (GoogleTest filter patterns, "Suite.Case" or
#   "Prefix/Suite.Case/*" for the rows of one table) that may run beside any other such case:
#   each works in a mount namespace, folders and run directory of its own, and judges only what
#   it made (its own disks' loop devices, mounts and daemons, never every one on the host), so
#   another case's mounts, loops and stopped daemons neither fail it nor hold it up. A root case
#   not named there runs alone, as a new one does until it is shown to hold that.
#   LONG names cases (the same patterns; one that runs side by side is named in SIDE_BY_SIDE too,
#   by the same text) whose work takes minutes on a loaded machine: their limit is
#   OSTREL_LONG_TEST_TIMEOUT instead of the usual one.
#
# A case's limit is a net for one that hangs, never a bound on how long it may take: at least
# three times what it takes on a loaded machine (a root case waits for runs' deadlines, and load
# stretches its mounts and unmounts several times over), yet short enough that a hung case leaves
# the continuous-integration run its time for the rest.
#
# The core group: the base library and the message, log, settings and file modules call each
# other in a circle by design (a panic logs, posts a message and reads its settings; the log
# formats and writes a file; the formatter panics). These modules are linked as one group,
# ostrel_core, which every other module links; they link no module outside the group. Which
# calls across layers are allowed is checked from the archives by scripts/check-layers.
set(OSTREL_TEST_TIMEOUT 900)
set(OSTREL_ROOT_TEST_TIMEOUT 900)
set(OSTREL_LONG_TEST_TIMEOUT 1800)

set(OSTREL_CORE_MODULES misc string unicode err lock sig log user config dict productState file)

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
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULES ${name})
endfunction()

# Links a module, test or program target to the modules it names; the links are made once every
# module is declared.
function(ostrel_link_modules target)
  set_property(TARGET ${target} APPEND PROPERTY OSTREL_DEPENDS ${ARGN})
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULE_USERS ${target})
endfunction()

# Called once after lib/ is read. The links themselves wait for the end of the top folder, so
# that modules of apps/ and modules named before their folder is read are known.
function(ostrel_finish_modules)
  add_library(ostrel_core INTERFACE)
  target_include_directories(ostrel_core INTERFACE ${PROJECT_SOURCE_DIR}/lib/public)
  add_library(ostrel_all INTERFACE)
  target_include_directories(ostrel_all INTERFACE ${PROJECT_SOURCE_DIR}/lib/public)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ostrel_resolve_modules)
endfunction()

function(ostrel_resolve_modules)
  get_property(modules GLOBAL PROPERTY OSTREL_MODULES)
  get_property(users GLOBAL PROPERTY OSTREL_MODULE_USERS)

  set(core_targets "")
  set(all_targets "")
  foreach(module ${modules})
    list(APPEND all_targets ostrel_${module})
    if(module IN_LIST OSTREL_CORE_MODULES)
      list(APPEND core_targets ostrel_${module})
    endif()
  endforeach()
  target_link_libraries(ostrel_core INTERFACE "$<LINK_GROUP:RESCAN,${core_targets}>")
  target_link_libraries(ostrel_all INTERFACE "$<LINK_GROUP:RESCAN,${all_targets}>")

  # The list scripts/check-layers reads: one line per module, "name archive core|module deps...".
  set(listing "")
  foreach(module ${modules})
    get_property(depends TARGET ostrel_${module} PROPERTY OSTREL_DEPENDS)
    set(links "")
    foreach(dependency ${depends})
      if(NOT dependency IN_LIST modules)
        # A module of a branch not merged yet, or a misspelling: calls into it fail to link and
        # scripts/check-layers names them.
        message(WARNING "Module ${module} DEPENDS on ${dependency}, which is no module; ignored")
      elseif(module IN_LIST OSTREL_CORE_MODULES)
        if(NOT dependency IN_LIST OSTREL_CORE_MODULES)
          message(WARNING "Core module ${module} DEPENDS on ${dependency}, outside the core "
                          "group; ignored (the core group links nothing outside itself)")
        endif()
      elseif(NOT dependency IN_LIST OSTREL_CORE_MODULES)
        list(APPEND links ostrel_${dependency})
      endif()
    endforeach()
    if(module IN_LIST OSTREL_CORE_MODULES)
      set(kind core)
    else()
      set(kind module)
      target_link_libraries(ostrel_${module} PUBLIC ${links} ostrel_core)
    endif()
    string(REPLACE ";" " " depends_text "${depends}")
    string(APPEND listing "${module} $<TARGET_FILE:ostrel_${module}> ${kind} ${depends_text}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ostrel-modules.txt CONTENT "${listing}")

  # The list scripts/check-path-calls reads besides that one: every other target of apps/ and
  # tools/ (programs and the libraries they are made of), one line per target, "folder target
  # object...", the folder relative to the source tree (apps/rireVuvur).
  set(programs "")
  foreach(top apps tools)
    set(folders ${PROJECT_SOURCE_DIR}/${top})
    while(folders)
      list(POP_FRONT folders folder)
      get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
      list(APPEND folders ${children})
      get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
      file(RELATIVE_PATH unit ${PROJECT_SOURCE_DIR} ${folder})
      foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(target MATCHES "^ostrel_" OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
          continue()
        endif()
        string(APPEND programs "${unit} ${target} $<JOIN:$<TARGET_OBJECTS:${target}>, >\n")
      endforeach()
    endwhile()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ostrel-programs.txt CONTENT "${programs}")

  foreach(user ${users})
    get_property(depends TARGET ${user} PROPERTY OSTREL_DEPENDS)
    set(links "")
    foreach(dependency ${depends})
      if(NOT dependency IN_LIST modules)
        message(WARNING "${user} DEPENDS on ${dependency}, which is no module; ignored")
      elseif(NOT dependency IN_LIST OSTREL_CORE_MODULES)
        list(APPEND links ostrel_${dependency})
      endif()
    endforeach()
    target_link_libraries(${user} PRIVATE ${links} ostrel_core)
  endforeach()
endfunction()

function(ostrel_test name)
  cmake_parse_arguments(ARG "ROOT" "" "SOURCES;LIBS;DEPENDS;ENVIRONMENT;SIDE_BY_SIDE;LONG" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                                 ${PROJECT_SOURCE_DIR}/tests/support
                                                 ${PROJECT_SOURCE_DIR}/lib/public)
  if(ARG_DEPENDS)
    ostrel_link_modules(test_${name} ${ARG_DEPENDS})
  else()
    target_link_libraries(test_${name} PRIVATE ostrel_all)
  endif()
  target_link_libraries(test_${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main
                                             ${ARG_LIBS})
  target_precompile_headers(test_${name} REUSE_FROM ostrel_test_headers)
  # A test program starts once per case, thousands of times a run: linked at a fixed address it
  # starts without relocating every pointer of the sanitizers' tables, in some half the time.
  target_link_options(test_${name} PRIVATE -no-pie)
  # Listing the cases happens when ctest starts; a loaded machine may need more than the
  # default 5 s to start a sanitised executable.
  set(discover DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  set(environment "")
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set(timeout ${OSTREL_TEST_TIMEOUT})
  set(labels "")
  set(serial "")
  if(ARG_ROOT)
    set(timeout ${OSTREL_ROOT_TEST_TIMEOUT})
    set(labels LABELS root)
    set(serial RUN_SERIAL TRUE)
  endif()
  # Each kind of case is listed by a discovery of its own, with its own properties: the long ones
  # (side by side, or alone) apart from the others, which leave them out.
  set(long_side_by_side "")
  set(long_alone "")
  foreach(case ${ARG_LONG})
    if(ARG_ROOT AND case IN_LIST ARG_SIDE_BY_SIDE)
      list(APPEND long_side_by_side ${case})
    else()
      list(APPEND long_alone ${case})
    endif()
  endforeach()
  string(REPLACE ";" ":" long "${ARG_LONG}")
  if(ARG_ROOT AND ARG_SIDE_BY_SIDE)
    string(REPLACE ";" ":" side_by_side "${ARG_SIDE_BY_SIDE}")
    set(side_by_side_filter "${side_by_side}")
    set(alone_filter "-${side_by_side}")
    if(long)
      string(APPEND side_by_side_filter "-${long}")
      string(APPEND alone_filter ":${long}")
    endif()
    gtest_discover_tests(test_${name} ${discover} TEST_FILTER "${side_by_side_filter}"
      PROPERTIES ${labels} TIMEOUT ${timeout} ${environment})
    gtest_discover_tests(test_${name} ${discover} TEST_FILTER "${alone_filter}"
      PROPERTIES ${labels} ${serial} TIMEOUT ${timeout} ${environment})
  elseif(long)
    gtest_discover_tests(test_${name} ${discover} TEST_FILTER "-${long}"
      PROPERTIES ${labels} ${serial} TIMEOUT ${timeout} ${environment})
  else()
    gtest_discover_tests(test_${name} ${discover}
      PROPERTIES ${labels} ${serial} TIMEOUT ${timeout} ${environment})
  endif()
  if(long_side_by_side)
    string(REPLACE ";" ":" filter "${long_side_by_side}")
    gtest_discover_tests(test_${name} ${discover} TEST_FILTER "${filter}"
      PROPERTIES ${labels} TIMEOUT ${OSTREL_LONG_TEST_TIMEOUT} ${environment})
  endif()
  if(long_alone)
    string(REPLACE ";" ":" filter "${long_alone}")
    gtest_discover_tests(test_${name} ${discover} TEST_FILTER "${filter}"
      PROPERTIES ${labels} ${serial} TIMEOUT ${OSTREL_LONG_TEST_TIMEOUT} ${environment})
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
