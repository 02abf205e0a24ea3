# The build tree as an install: Ruv32 started from <build>/bin finds what an install gives
# it. Its program folder (<build>/lib/veltrane-mailvane) gets the help book, the alert
# templates MVA/, QdbDisabled.htm and QDBSound.wav, as cmake --install puts them; its machine
# hive (<build>/etc/veltrane-mailvane, which the tree's programs find from that folder as an
# install's find <prefix>/etc/veltrane-mailvane) gets the product key scripts/install
# writes: "CurrentVersion", "RUV Users Guide" naming the tree's help book, "UpdateSite".
# The tree's own RuvInstall writes it, again whenever it or those values change. The layer
# is not put in the tree's catalogue: the tray program does that on the user's word.
set(RUV_TREE_PROGRAM ${CMAKE_BINARY_DIR}/lib/veltrane-mailvane)
set(RUV_TREE_STAMPS ${CMAKE_BINARY_DIR}/CMakeFiles/build_tree)

file(GLOB_RECURSE RUV_TREE_BOOK CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/dialogs/help/*
     ${PROJECT_SOURCE_DIR}/dialogs/MVA/*)
set(folder_inputs ${RUV_TREE_BOOK})
set(folder_commands
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/dialogs/help
          ${RUV_TREE_PROGRAM}/help
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/dialogs/MVA
          ${RUV_TREE_PROGRAM}/MVA
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/dialogs/help/QdbDisabled.htm
          ${RUV_TREE_PROGRAM})
if(RUV_QDB_SOUND)
  list(APPEND folder_inputs ${RUV_QDB_SOUND} qdb_sound)
  list(APPEND folder_commands COMMAND ${CMAKE_COMMAND} -E copy ${RUV_QDB_SOUND} ${RUV_TREE_PROGRAM})
endif()
add_custom_command(OUTPUT ${RUV_TREE_STAMPS}/program-folder
  COMMAND ${CMAKE_COMMAND} -E make_directory ${RUV_TREE_PROGRAM} ${RUV_TREE_STAMPS}
  ${folder_commands}
  COMMAND ${CMAKE_COMMAND} -E touch ${RUV_TREE_STAMPS}/program-folder
  DEPENDS ${folder_inputs}
  COMMENT "Putting the help book and the alert templates in the build tree's program folder"
  VERBATIM)

add_custom_command(OUTPUT ${RUV_TREE_STAMPS}/product-key
  COMMAND ${CMAKE_COMMAND} -DRUV_INSTALL=$<TARGET_FILE:RuvInstall>
          -DVERSION=${RUV_CURRENT_VERSION} -DGUIDE=${RUV_TREE_PROGRAM}/help/ruvhelp.hhp
          -DBASE=${RUV_UPDATE_BASE} -DSTAMP=${RUV_TREE_STAMPS}/product-key
          -P ${PROJECT_SOURCE_DIR}/cmake/write_product_key.cmake
  DEPENDS RuvInstall ${PROJECT_SOURCE_DIR}/cmake/write_product_key.cmake
          ${CMAKE_BINARY_DIR}/install.conf
  COMMENT "Writing the product key in the build tree's machine hive"
  VERBATIM)

add_custom_target(build_tree_as_installed ALL
  DEPENDS ${RUV_TREE_STAMPS}/program-folder ${RUV_TREE_STAMPS}/product-key)
# Ruv32 built is Ruv32 ready to start from the tree.
add_dependencies(Ruv32 build_tree_as_installed)
