# cmake --install: the files of an install (scripts/install adds the entries, the product
# key and the layer). Layout under the prefix:
#   bin/                        Ruv32, ruv-run, CleanNyr
#   lib/veltrane-mailvane/      the program folder: the libraries, RuvProc, RuvPurge,
#                               RuvInstall, the help book, MVA/, QdbDisabled.htm,
#                               QDBSound.wav (tools/qdbsound makes it)
#   share/veltrane-mailvane/    install.conf (the version and update base of this build)
# A program or library that this tree does not build (yet) is left out by its target name.
set(RUV_CURRENT_VERSION "100" CACHE STRING
    "installed version as \"CurrentVersion\" holds it (\"122\" is 1.2)")
set(RUV_UPDATE_BASE "" CACHE STRING
    "https base of the update site written at install; empty: the update checks fetch nothing")

set(RUV_PROGRAM_FOLDER lib/veltrane-mailvane)
foreach(t Ruv32 ruv-run CleanNyr)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
# Ruv32 links RuvGUI, RuvSync and RuvInit, which lie in the program folder (ruv-run is
# static; CleanNyr links none of ours).
if(TARGET Ruv32)
  set_target_properties(Ruv32 PROPERTIES INSTALL_RPATH "$ORIGIN/../${RUV_PROGRAM_FOLDER}")
endif()
foreach(t RuvLSP ws2front LayerSetup RuvGUI RuvSync RuvRun RuvInit RuvQdb RuvProc RuvPurge
          RuvInstall)
  if(TARGET ${t})
    # The libraries find each other in the program folder.
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} RUNTIME DESTINATION ${RUV_PROGRAM_FOLDER}
            LIBRARY DESTINATION ${RUV_PROGRAM_FOLDER})
  endif()
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/dialogs/help/ DESTINATION ${RUV_PROGRAM_FOLDER}/help)
install(FILES ${PROJECT_SOURCE_DIR}/dialogs/help/QdbDisabled.htm DESTINATION ${RUV_PROGRAM_FOLDER})
if(RUV_QDB_SOUND)
  install(FILES ${RUV_QDB_SOUND} DESTINATION ${RUV_PROGRAM_FOLDER})
endif()
# The alert templates, which the filtering run and the template chooser read from MVA/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/dialogs/MVA DESTINATION ${RUV_PROGRAM_FOLDER})
configure_file(${CMAKE_CURRENT_LIST_DIR}/install.conf.in ${CMAKE_BINARY_DIR}/install.conf @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install.conf DESTINATION share/veltrane-mailvane)
