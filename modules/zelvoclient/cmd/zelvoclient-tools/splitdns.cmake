# The split-DNS adapter: the resolver node's verb client, the reader of the
# client's resolver file, the adapter's loop and the program's split-dns mode.
add_library(zelvoclient_splitdns STATIC
  splitdns_resolver.cpp
  splitdns_clientfile.cpp
  splitdns_adapter.cpp
  splitdns_run.cpp)
target_link_libraries(zelvoclient_splitdns PUBLIC mesh_stdio)
