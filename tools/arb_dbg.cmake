# arb_dbg: the operator's debug client for the agent's softdbg channel. It shares the channel's
# wire layout (a header-only file of the framework) and nothing else of the framework.
add_executable(arb_dbg ${CMAKE_CURRENT_LIST_DIR}/arb_dbg.cpp)
target_include_directories(arb_dbg PRIVATE ${CMAKE_SOURCE_DIR}/framework/include)
target_link_libraries(arb_dbg PRIVATE arb_types arb_platform_util arb_warnings)
add_dependencies(arb_tools arb_dbg)
install(TARGETS arb_dbg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
