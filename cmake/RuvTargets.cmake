# Helpers shared by every folder's CMakeLists.txt.
#
# Every folder is one library, built once per flavour from its own sources only:
#   NAME        the test flavour: what the tests and our own programs link; in Debug it
#               carries the sanitizers like every test program (ASan and UBSan, or TSan).
#   NAME_plain  the plain flavour: position-independent, no sanitizers whatever the build
#               type, hidden visibility, each function and datum in a section of its own.
#               Libraries loaded into programs we did not build (libws2front.so,
#               libRuvLSP.so, the providers) link it: nothing of it leaves them but their
#               exports, and --gc-sections keeps only what they call. Built only when
#               something links it.
# A library names the libraries it needs by their test-flavour names; its plain flavour
# links their plain flavours.

# ruv_library(NAME STATIC SOURCES... LINKS...) - a folder's library in both flavours.
# ruv_library(NAME SHARED SOURCES... LINKS...) - a loaded library, built as its directory
# builds (LINKS name the flavour it takes, NAME_plain for one loaded into mail programs).
# Shared libraries record only the libraries they call (--as-needed): a front that links
# the plain platform library for its paths does not make every program load SQLite.
function(ruv_library name kind)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT A_SOURCES)
    set(A_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RUV_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/shared)
  target_link_libraries(${name} PUBLIC ${A_LINKS})
  if(kind STREQUAL "SHARED")
    target_link_options(${name} PRIVATE -Wl,--as-needed)
    return()
  endif()

  set(plain ${name}_plain)
  add_library(${plain} ${kind} EXCLUDE_FROM_ALL ${A_SOURCES})
  # The directory's sanitizer options (see the top CMakeLists.txt) stay off this one.
  set_property(TARGET ${plain} PROPERTY COMPILE_OPTIONS "")
  set_property(TARGET ${plain} PROPERTY LINK_OPTIONS "")
  set_property(TARGET ${plain} PROPERTY POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${plain} PRIVATE ${RUV_WARNINGS} -fvisibility=hidden
                         -fvisibility-inlines-hidden -ffunction-sections -fdata-sections)
  target_include_directories(${plain} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/shared)
  set(links)
  foreach(link ${A_LINKS})
    if(TARGET ${link}_plain)
      list(APPEND links ${link}_plain)
    else()
      list(APPEND links ${link})
    endif()
  endforeach()
  target_link_libraries(${plain} PUBLIC ${links})
endfunction()

# ruv_tests(DIR [PREFIX NAME] LINKS...) - one GoogleTest program per *_test.cpp in DIR,
# named <PREFIX>_<file name>; PREFIX is DIR's own name unless given (the engine's
# session/, run/ and challenge/ tests all carry engine_).
# The file name picks the CTest label: *_peer_test.cpp starts real servers or
# clients (label peer), *_gui_test.cpp opens windows (gui), the rest are unit.
function(ruv_tests dir)
  cmake_parse_arguments(A "" "PREFIX" "" ${ARGN})
  if(A_PREFIX)
    set(folder ${A_PREFIX})
  else()
    get_filename_component(folder ${dir} NAME)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${folder}_${name})
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE ${RUV_WARNINGS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    # GUI tests get the harness's main (tests/support/gui/: a private X server, wx started
    # once) in place of gtest_main.
    if(name MATCHES "_gui_test$")
      set(main ruv_guitest)
    else()
      set(main GTest::gtest_main)
    endif()
    target_link_libraries(${target} PRIVATE ${A_UNPARSED_ARGUMENTS} ruv_testsupport GTest::gtest
                          ${main} Threads::Threads)
    if(name MATCHES "_peer_test$")
      set(label peer)
    elseif(name MATCHES "_gui_test$")
      set(label gui)
    else()
      set(label unit)
    endif()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 600
      ENVIRONMENT "RUV_SOURCE_DIR=${PROJECT_SOURCE_DIR};RUV_BINARY_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endforeach()
endfunction()
