# The desktop machine layer of zelvoclient-tools: commands, the process table,
# the desktop session, detached starts and stopping, autostart analysis.
add_library(zelvoclient_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/desktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_proc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_autostart.cpp)
target_include_directories(zelvoclient_desktop PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zelvoclient_desktop PUBLIC mesh_stdio)

mesh_test(zelvoclient_desktop_test
  LABELS unit world
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/desktop_run_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_machine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_proc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_session_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_stop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_autostart_test.cpp
  LIBS zelvoclient_desktop)
# The shared test worlds (the throwaway pacman database) live in tests/worlds.
target_compile_definitions(zelvoclient_desktop_test PRIVATE
  DESKTOP_WORLDS="${PROJECT_SOURCE_DIR}/tests/worlds")

mesh_fuzz(zelvoclient_desktop_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_parse_fuzz.cpp
  LIBS zelvoclient_desktop)
