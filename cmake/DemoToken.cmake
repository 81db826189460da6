# The demo token: the software token's full variant staged as the vendor "softskf" in the sidecar's
# library folder beside the client (server/lib/softskf/skf.so), with the state it starts from
# (softskf.json: one present device, one application with demo PINs, no container). Building the
# client stages it, so ./run.sh and the tests that copy the client's server/ folder find it there.
# It only adds files under server/lib/; the rest of server/ is staged with the sidecar.
if(TARGET talv_client AND TARGET softskf_variant_full)
  get_target_property(talv_client_dir talv_client RUNTIME_OUTPUT_DIRECTORY)
  if(NOT talv_client_dir)
    get_target_property(talv_client_dir talv_client BINARY_DIR)
  endif()
  set(demo_token_dir ${talv_client_dir}/server/lib/softskf)
  set(demo_token_state ${CMAKE_SOURCE_DIR}/libs/softskf/demo/softskf.json)
  add_custom_command(
    OUTPUT ${demo_token_dir}/skf.so ${demo_token_dir}/softskf.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${demo_token_dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:softskf_variant_full> ${demo_token_dir}/skf.so
    COMMAND ${CMAKE_COMMAND} -E copy ${demo_token_state} ${demo_token_dir}/softskf.json
    DEPENDS softskf_variant_full ${demo_token_state}
    COMMENT "Staging the demo token in server/lib/softskf"
    VERBATIM)
  add_custom_target(talv_demo_token DEPENDS ${demo_token_dir}/skf.so ${demo_token_dir}/softskf.json)
  add_dependencies(talv_client talv_demo_token)
endif()
