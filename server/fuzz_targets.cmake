# Fuzz targets of the server, included by fuzz/CMakeLists.txt in the fuzz build (clang only:
# the parser has no Asio and no other dependency).
vellbrook_fuzz_target(server_request_parser_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/fuzz/request_parser_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/control/request_parser.cpp)
target_include_directories(server_request_parser_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
