# Fuzz targets of the server's own input handling (included by
# CMakeLists.txt when present): the resolution of Invoke arguments.
if(TARGET tarnwick_server_lib)
  add_executable(invoke_args_fuzz invoke_args_fuzz.cc)
  target_include_directories(invoke_args_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(invoke_args_fuzz PRIVATE tarnwick_server_lib)
  target_link_options(invoke_args_fuzz PRIVATE -fsanitize=fuzzer)
endif()
