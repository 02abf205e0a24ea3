# cmake -P: the product key in the build tree's machine hive (see build_tree.cmake), written
# by the tree's RuvInstall with the hive it finds from its own folder, whatever the caller's
# environment names. A tree whose folders the programs refuse (another user may write one
# above it) gets a warning, not a failed build: its programs say why when started.
foreach(variable RUV_HKLM_DIR RUV_HIVE_DIR RUV_PROGRAM_DIR RUV_CATALOG_DIR)
  unset(ENV{${variable}})
endforeach()
execute_process(COMMAND ${RUV_INSTALL} register ${VERSION} ${GUIDE} "${BASE}"
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(result EQUAL 0)
  get_filename_component(folder ${STAMP} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(TOUCH ${STAMP})
else()
  message(WARNING "The build tree's product key was not written: ${error}")
endif()
