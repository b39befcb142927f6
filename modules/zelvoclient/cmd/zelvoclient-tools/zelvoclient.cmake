# The VPN-client tools (status, restart, check) and the program zelvoclient-tools.
add_library(zelvoclient_tools_core
  ${CMAKE_CURRENT_LIST_DIR}/zelvoclient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_tools.cpp)
target_link_libraries(zelvoclient_tools_core PUBLIC mesh_stdio zelvoclient_desktop)

mesh_test(zelvoclient_tools_test
  LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_probes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_status_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_restart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_check_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zelvoclient_tools_test.cpp
  LIBS zelvoclient_tools_core)

add_executable(zelvoclient-tools ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(zelvoclient-tools PRIVATE
  zelvoclient_tools_core zelvoclient_desktop zelvoclient_splitdns mesh_stdio)
