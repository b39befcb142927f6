# The split-DNS adapter: the resolver node's verb client, the reader of the
# client's resolver file, the adapter's loop and the program's split-dns mode.
add_library(zelvoclient_splitdns STATIC
  ${CMAKE_CURRENT_LIST_DIR}/splitdns_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/splitdns_clientfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/splitdns_adapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/splitdns_run.cpp)
target_link_libraries(zelvoclient_splitdns PUBLIC mesh_stdio zelvoclient_desktop)

mesh_test(splitdns_test
  LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/splitdns_resolver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/splitdns_clientfile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/splitdns_adapter_test.cpp
  LIBS zelvoclient_splitdns)

mesh_fuzz(splitdns_clientfile_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/splitdns_clientfile_fuzz.cpp
  LIBS zelvoclient_splitdns)
mesh_fuzz(splitdns_reply_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/splitdns_reply_fuzz.cpp
  LIBS zelvoclient_splitdns)
