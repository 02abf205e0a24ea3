# Helpers shared by every folder's CMakeLists.txt.

# ruv_library(NAME [STATIC|SHARED] SOURCES... LINKS...) - a library of our own code.
function(ruv_library name kind)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT A_SOURCES)
    set(A_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RUV_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/shared)
  target_link_libraries(${name} PUBLIC ${A_LINKS})
endfunction()

# ruv_tests(DIR LINKS...) - one GoogleTest program per *_test.cpp in DIR.
# The file name picks the CTest label: *_peer_test.cpp starts real servers or
# clients (label peer), *_gui_test.cpp opens windows (gui), the rest are unit.
function(ruv_tests dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(folder ${dir} NAME)
    set(target ${folder}_${name})
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE ${RUV_WARNINGS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARGN} ruv_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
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
